// The desktop cat window's texts in Simplified Chinese (part of the reference catalogue).
const catWindowZhCN = {
  'purrnest.cat.pet': '摸摸',
  'purrnest.cat.items': '背包',
  'purrnest.cat.noItems': '背包里没有食物、玩具或药品',
  'purrnest.cat.games': '小游戏',
  'purrnest.cat.dismiss': '让它回窝',
  'purrnest.cat.bubble.fright': '呀！要掉下去了！',
  'purrnest.cat.bubble.greet': '喵~你好呀',
  'purrnest.cat.bubble.fight': '哈——！',
  'purrnest.cat.bubble.eat': '好吃！',
  'purrnest.cat.bubble.heal': '舒服多了~',
  'purrnest.cat.bubble.play': '好开心！',
  'purrnest.cat.bubble.bonus': '+{points} 积分',
  'purrnest.cat.bubble.gameScore': '获得 {score} 积分！',
  'purrnest.game.catch_fish': '接小鱼',
  'purrnest.game.whack_mole': '打地鼠',
  'purrnest.game.memory_match': '记忆翻牌',
  'purrnest.game.score': '{score} 分',
  'purrnest.game.seconds': '{seconds} 秒',
  'purrnest.game.stop': '结束',
} as const;

export default catWindowZhCN;
