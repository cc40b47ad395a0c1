import { useEffect, useState } from 'react';
import { useI18n } from '../../lib/i18n';
import { useStore } from '../../lib/store';
import { FRAME_MS, createGameStore } from './gameStore';
import { MEMORY_FACES, type GameId } from './minigames';

// One round of a mini-game in the cat window (300 × 360). It ends when the time is up (or, for
// memory match, when every pair is found) and hands its score to onEnd once. The round's state
// lives in its store (gameStore.ts).

export default function MiniGame({ game, onEnd }: { game: GameId; onEnd: (score: number) => void }) {
  const { t } = useI18n();
  const [store] = useState(() => createGameStore(game, Math.random));
  const { score, left, fallers, holes, memory } = useStore(store);

  const finish = () => {
    if (store.get().ended) return;
    store.dispatch({ kind: 'end' });
    onEnd(store.get().score);
  };

  useEffect(() => {
    const started = performance.now();
    const timer = window.setInterval(() => {
      store.dispatch({ kind: 'frame', elapsedMs: performance.now() - started, random: Math.random });
      if (store.get().left <= 0) {
        window.clearInterval(timer);
        finish();
      }
    }, FRAME_MS);
    return () => window.clearInterval(timer);
  }, [game]);

  const seconds = Math.ceil(left / 1000);
  return (
    <div className="cat-game" data-game={game}>
      <div className="cat-game-head">
        <span>{t(`purrnest.game.${game}`)}</span>
        <span data-testid="game-score">{t('purrnest.game.score', { score })}</span>
        <span>{t('purrnest.game.seconds', { seconds })}</span>
      </div>
      {game === 'catch_fish' && (
        <div className="cat-game-field">
          {fallers.map((f) => (
            <button
              key={f.id}
              type="button"
              className="cat-game-faller"
              style={{ left: `${f.x}%`, top: `${f.y}%` }}
              onPointerDown={() => store.dispatch({ kind: 'catch', id: f.id })}
            >
              {f.item.symbol}
            </button>
          ))}
        </div>
      )}
      {game === 'whack_mole' && (
        <div className="cat-game-holes">
          {holes.map((h, i) => (
            <button
              key={i}
              type="button"
              className="cat-game-hole"
              aria-label={t(h === 'mole' ? 'purrnest.game.holeMole' : h === 'bomb' ? 'purrnest.game.holeBomb' : 'purrnest.game.hole', { n: i + 1 })}
              onPointerDown={() => store.dispatch({ kind: 'whack', hole: i })}
            >
              {h === 'mole' ? '🐭' : h === 'bomb' ? '💣' : ''}
            </button>
          ))}
        </div>
      )}
      {game === 'memory_match' && (
        <div className="cat-game-cards">
          {memory.cards.map((face, i) => {
            const up = memory.matched[i] || memory.open.includes(i);
            return (
              <button
                key={i}
                type="button"
                className="cat-game-card"
                data-up={up ? '1' : undefined}
                onClick={() => {
                  store.dispatch({ kind: 'turn', card: i });
                  if (store.get().memory.done) finish();
                }}
              >
                {up ? MEMORY_FACES[face] : '❓'}
              </button>
            );
          })}
        </div>
      )}
      <button type="button" className="cat-game-stop" onClick={finish}>
        {t('purrnest.game.stop')}
      </button>
    </div>
  );
}
