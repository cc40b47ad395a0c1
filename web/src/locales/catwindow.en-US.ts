// The desktop cat window's texts in English.
const catWindowEnUS = {
  'purrnest.cat.pet': 'Pet',
  'purrnest.cat.items': 'Bag',
  'purrnest.cat.noItems': 'No food, toys or medicine in the bag',
  'purrnest.cat.games': 'Games',
  'purrnest.cat.dismiss': 'Send home',
  'purrnest.cat.bubble.fright': 'Eek! Too close to the edge!',
  'purrnest.cat.bubble.greet': 'Meow, hello!',
  'purrnest.cat.bubble.fight': 'Hsss!',
  'purrnest.cat.bubble.eat': 'Yummy!',
  'purrnest.cat.bubble.heal': 'Much better~',
  'purrnest.cat.bubble.play': 'So much fun!',
  'purrnest.cat.bubble.bonus': '+{points} points',
  'purrnest.cat.bubble.gameScore': '{score} points won!',
  'purrnest.game.catch_fish': 'Catch the fish',
  'purrnest.game.whack_mole': 'Whack a mole',
  'purrnest.game.memory_match': 'Memory match',
  'purrnest.game.score': '{score} pts',
  'purrnest.game.seconds': '{seconds} s',
  'purrnest.game.stop': 'Stop',
};

export default catWindowEnUS;
