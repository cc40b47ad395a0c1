import type purrnestZhCN from './purrnest.zh-CN';

const purrnestEnUS: Record<keyof typeof purrnestZhCN, string> = {
  'purrnest.tabs': 'Panel tabs',
  'purrnest.tab.diary': 'Diary',
  'purrnest.diary.title': 'Cat diary',
  'purrnest.diaryLine.firstCat': 'Got the first cat: {name} ({rarity})',
  'purrnest.diaryLine.seasonal': 'Limited draw brought {name} ({rarity})',
  'purrnest.diaryLine.rareDraw': 'A rare draw ({rarity}): {name}',
  'purrnest.diaryLine.decompose': 'Decomposed {name} ({rarity}) for {points} points',
  'purrnest.diary.empty': 'No diary entries yet. Spend some time with your cats.',
  'purrnest.notes.title': 'Notes',
  'purrnest.notes.empty': 'No notes yet',
  'purrnest.notes.placeholder': 'Write a note about your cats (up to 500 characters)',
  'purrnest.notes.label': 'New note',
  'purrnest.notes.cat': 'Cat',
  'purrnest.notes.noCat': 'No cat',
  'purrnest.notes.add': 'Add note',
  'purrnest.notes.delete': 'Delete',
  'purrnest.notes.deleteLabel': 'Delete note: {content}',
  'purrnest.notes.count': '{count}/500',
  'purrnest.unknownCat': 'Unknown cat',
  'purrnest.cat.missing': 'This cat cannot be found',
  'purrnest.cat.menu': 'Care for the cat',
  'purrnest.cat.feed': 'Feed',
  'purrnest.cat.play': 'Play',
  'purrnest.cat.medicine': 'Treat',
  'purrnest.cat.noFood': 'No food yet: buy some in the shop',
  'purrnest.cat.noMedicine': 'No medicine yet: buy some in the shop',
  'purrnest.cat.close': 'Close',
};

export default purrnestEnUS;
