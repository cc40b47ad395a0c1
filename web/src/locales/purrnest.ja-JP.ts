import type purrnestZhCN from './purrnest.zh-CN';

const purrnestJaJP: Record<keyof typeof purrnestZhCN, string> = {
  'purrnest.tabs': 'パネルのタブ',
  'purrnest.tab.diary': '日記',
  'purrnest.diary.title': 'ねこ日記',
  'purrnest.diaryLine.firstCat': '最初のねこを迎えました：{name}（{rarity}）',
  'purrnest.diaryLine.seasonal': '限定ガチャで {name}（{rarity}）を迎えました',
  'purrnest.diaryLine.rareDraw': '{rarity}のねこを引きました：{name}',
  'purrnest.diaryLine.decompose': '{name}（{rarity}）を分解して {points} ポイントを得ました',
  'purrnest.diary.empty': 'まだ日記はありません。ねこと遊ぶと記録されます',
  'purrnest.notes.title': 'メモ',
  'purrnest.notes.empty': 'メモはまだありません',
  'purrnest.notes.placeholder': 'ねこについてのメモ（500 文字まで）',
  'purrnest.notes.label': '新しいメモ',
  'purrnest.notes.cat': '対象のねこ',
  'purrnest.notes.noCat': 'ねこを指定しない',
  'purrnest.notes.add': 'メモを追加',
  'purrnest.notes.delete': '削除',
  'purrnest.notes.deleteLabel': 'メモを削除：{content}',
  'purrnest.notes.count': '{count}/500',
  'purrnest.unknownCat': '不明なねこ',
  'purrnest.cat.missing': 'この猫が見つかりません',
  'purrnest.cat.menu': '猫の世話',
  'purrnest.cat.feed': 'ごはん',
  'purrnest.cat.play': '遊ぶ',
  'purrnest.cat.medicine': '治療',
  'purrnest.cat.noFood': 'ごはんがありません。ショップで買いましょう',
  'purrnest.cat.noMedicine': '薬がありません。ショップで買いましょう',
  'purrnest.cat.close': '閉じる',
};

export default purrnestJaJP;
