import { useEffect, useState } from 'react';
import { useI18n } from '../../lib/i18n';
import { useStore } from '../../lib/store';
import { FRAME_MS, createGameStore } from './gameStore';
import { MEMORY_FACE_NAMES, MEMORY_FACES, MEMORY_PAIRS, memoryNews, type GameId, type MemoryNews } from './minigames';

// One round of a mini-game in the cat window (300 × 360). It ends when the time is up (or, for
// memory match, when every pair is found) and hands its score to onEnd once. The round's state
// lives in its store (gameStore.ts). The memory cards are named by what they show (face down, the
// picture once turned, matched), and each turn is said in a polite live region, there from the
// round's start so that its first news is read.

export default function MiniGame({ game, onEnd }: { game: GameId; onEnd: (score: number) => void }) {
  const { t } = useI18n();
  const [store] = useState(() => createGameStore(game, Math.random));
  const { score, left, fallers, holes, memory } = useStore(store);
  const [news, setNews] = useState('');
  const face = (i: number) => t(`purrnest.game.face.${MEMORY_FACE_NAMES[i]!}`);
  const said = (n: MemoryNews): string => {
    if (n.kind === 'turned') return t('purrnest.game.cardUp', { n: n.card + 1, face: face(n.face) });
    if (n.kind === 'pair') return t('purrnest.game.pairFound', { face: face(n.face), found: n.found, pairs: MEMORY_PAIRS });
    return t('purrnest.game.noPair', { first: face(n.first), second: face(n.second) });
  };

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
          {memory.cards.map((shows, i) => {
            const matched = memory.matched[i];
            const up = matched || memory.open.includes(i);
            const name = matched
              ? t('purrnest.game.cardMatched', { n: i + 1, face: face(shows) })
              : up
                ? t('purrnest.game.cardUp', { n: i + 1, face: face(shows) })
                : t('purrnest.game.cardDown', { n: i + 1 });
            return (
              <button
                key={i}
                type="button"
                className="cat-game-card"
                data-up={up ? '1' : undefined}
                data-matched={matched ? '1' : undefined}
                aria-label={name}
                onClick={() => {
                  const before = store.get().memory;
                  store.dispatch({ kind: 'turn', card: i });
                  const n = memoryNews(before, store.get().memory, i);
                  if (n) setNews(said(n));
                  if (store.get().memory.done) finish();
                }}
              >
                <span aria-hidden="true">{up ? MEMORY_FACES[shows] : '❓'}</span>
              </button>
            );
          })}
        </div>
      )}
      {game === 'memory_match' && (
        <p className="visually-hidden" role="status" aria-live="polite" data-game-news>
          {news}
        </p>
      )}
      <button type="button" className="cat-game-stop" onClick={finish}>
        {t('purrnest.game.stop')}
      </button>
    </div>
  );
}
