// The desktop cat window's texts in Japanese.
const catWindowJaJP = {
  'purrnest.cat.pet': 'なでる',
  'purrnest.cat.items': 'バッグ',
  'purrnest.cat.noItems': 'ごはん・おもちゃ・薬がありません',
  'purrnest.cat.games': 'ミニゲーム',
  'purrnest.cat.dismiss': 'おうちに帰す',
  'purrnest.cat.bubble.fright': 'わっ！落ちちゃう！',
  'purrnest.cat.bubble.greet': 'にゃー、こんにちは',
  'purrnest.cat.bubble.fight': 'シャーッ！',
  'purrnest.cat.bubble.eat': 'おいしい！',
  'purrnest.cat.bubble.heal': '楽になった〜',
  'purrnest.cat.bubble.play': '楽しい！',
  'purrnest.cat.bubble.bonus': '+{points} ポイント',
  'purrnest.cat.bubble.gameScore': '{score} ポイント獲得！',
  'purrnest.game.catch_fish': '魚キャッチ',
  'purrnest.game.whack_mole': 'もぐらたたき',
  'purrnest.game.memory_match': '神経衰弱',
  'purrnest.game.score': '{score} 点',
  'purrnest.game.seconds': '{seconds} 秒',
  'purrnest.game.stop': 'やめる',
};

export default catWindowJaJP;
