import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../../lib/i18n';
import {
  GAME_SECONDS,
  MEMORY_FACES,
  MOLE_HOLES,
  addScore,
  dealMemory,
  hitPoints,
  pickCatchable,
  pickPopup,
  turnCard,
  type Catchable,
  type GameId,
  type MemoryState,
  type Popup,
} from './minigames';

// One round of a mini-game in the cat window (300 × 360). It ends when the time is up (or, for
// memory match, when every pair is found) and hands its score to onEnd once.

interface Faller {
  id: number;
  item: Catchable;
  x: number; // percent of the field's width
  y: number; // percent of the field's height
}

const FRAME_MS = 50;

export default function MiniGame({ game, onEnd }: { game: GameId; onEnd: (score: number) => void }) {
  const { t } = useI18n();
  const [score, setScore] = useState(0);
  const [left, setLeft] = useState(GAME_SECONDS[game] * 1000);
  const scoreRef = useRef(0);
  const ended = useRef(false);
  const [fallers, setFallers] = useState<Faller[]>([]);
  const [holes, setHoles] = useState<(Popup | null)[]>(() => Array(MOLE_HOLES).fill(null));
  const [memory, setMemory] = useState<MemoryState>(() => dealMemory(Math.random));
  const nextId = useRef(1);

  const finish = () => {
    if (ended.current) return;
    ended.current = true;
    onEnd(scoreRef.current);
  };
  const gain = (delta: number) => {
    scoreRef.current = addScore(scoreRef.current, delta);
    setScore(scoreRef.current);
  };

  useEffect(() => {
    const started = performance.now();
    let frame = 0;
    const timer = window.setInterval(() => {
      frame++;
      const remaining = Math.max(0, GAME_SECONDS[game] * 1000 - (performance.now() - started));
      setLeft(remaining);
      if (game === 'catch_fish') {
        setFallers((list) => {
          const moved = list.map((f) => ({ ...f, y: f.y + 2.5 })).filter((f) => f.y < 100);
          if (frame % 12 === 0) moved.push({ id: nextId.current++, item: pickCatchable(Math.random()), x: 5 + Math.random() * 80, y: 0 });
          return moved;
        });
      } else if (game === 'whack_mole' && frame % 16 === 0) {
        setHoles(() => {
          const next: (Popup | null)[] = Array(MOLE_HOLES).fill(null);
          next[Math.floor(Math.random() * MOLE_HOLES)] = pickPopup(Math.random());
          if (Math.random() < 0.4) next[Math.floor(Math.random() * MOLE_HOLES)] = pickPopup(Math.random());
          return next;
        });
      }
      if (remaining <= 0) {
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
              onPointerDown={() => {
                gain(f.item.points);
                setFallers((list) => list.filter((x) => x.id !== f.id));
              }}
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
              onPointerDown={() => {
                if (!h) return;
                gain(hitPoints(h));
                setHoles((list) => list.map((x, j) => (j === i ? null : x)));
              }}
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
                  const next = turnCard(memory, i, left / 1000);
                  setMemory(next);
                  scoreRef.current = next.score;
                  setScore(next.score);
                  if (next.done) finish();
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
