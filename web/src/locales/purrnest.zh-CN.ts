// The cat panel's texts in Simplified Chinese (part of the reference catalogue).
const purrnestZhCN = {
  'purrnest.tabs': '面板分页',
  'purrnest.tab.diary': '日记',
  'purrnest.diary.title': '猫咪日记',
  'purrnest.diary.empty': '还没有日记，陪猫咪玩一玩就会有记录了',
  'purrnest.notes.title': '笔记',
  'purrnest.notes.empty': '还没有笔记',
  'purrnest.notes.placeholder': '写下关于猫咪的笔记（最多 500 字）',
  'purrnest.notes.label': '新笔记',
  'purrnest.notes.cat': '关联猫咪',
  'purrnest.notes.noCat': '不关联猫咪',
  'purrnest.notes.add': '添加笔记',
  'purrnest.notes.delete': '删除',
  'purrnest.notes.deleteLabel': '删除笔记：{content}',
  'purrnest.notes.count': '{count}/500',
  'purrnest.unknownCat': '未知猫咪',
  'purrnest.cat.missing': '找不到这只猫咪',
  'purrnest.cat.menu': '照顾猫咪',
  'purrnest.cat.feed': '喂食',
  'purrnest.cat.play': '玩耍',
  'purrnest.cat.medicine': '治疗',
  'purrnest.cat.noFood': '还没有食物，去商店买一些吧',
  'purrnest.cat.noMedicine': '还没有药品，去商店买一些吧',
  'purrnest.cat.close': '收起',
} as const;

export default purrnestZhCN;
