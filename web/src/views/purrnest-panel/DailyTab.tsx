import { useI18n } from '../../lib/i18n';
import {
  purrnestClaimDailyReward,
  purrnestClaimDailyTask,
  purrnestClaimSigninMilestone,
  purrnestClaimWeeklyChallenge,
  purrnestGetDailyTasks,
  purrnestGetSigninCalendar,
  purrnestGetWeeklyChallenge,
} from '../../lib/commands/purrnest';
import { LoadError, ProgressRow } from './bits';
import { usePanel, useTabData } from './panelContext';
import { calendarKey } from './tabCache';
import { createMonthStore, useOwnStore } from './tabStores';

/** The days of a month laid out in weeks starting on Monday; null pads the first and last week. */
export function monthGrid(year: number, month: number): (number | null)[][] {
  const first = new Date(Date.UTC(year, month - 1, 1)).getUTCDay(); // 0 = Sunday
  const days = new Date(Date.UTC(year, month, 0)).getUTCDate();
  const cells: (number | null)[] = [...Array<null>((first + 6) % 7).fill(null)];
  for (let d = 1; d <= days; d++) cells.push(d);
  while (cells.length % 7 !== 0) cells.push(null);
  const weeks: (number | null)[][] = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  return weeks;
}

export function DailyTab() {
  const { t } = useI18n();
  const { act, profile, report } = usePanel();
  const today = new Date();
  const [shown, dispatch] = useOwnStore(() => createMonthStore(today));
  const tasks = useTabData('daily:tasks', purrnestGetDailyTasks);
  const weekly = useTabData('daily:weekly', purrnestGetWeeklyChallenge);
  const calendar = useTabData(calendarKey(shown.year, shown.month), () => purrnestGetSigninCalendar(shown));
  const todayText = today.toISOString().slice(0, 10);
  const signedToday = profile?.last_daily_reward?.slice(0, 10) === todayText || calendar.data?.signed_today === true;

  const claimReward = async () => {
    const r = await act(() => purrnestClaimDailyReward(), {
      done: (r) => t('purrnest.daily.rewarded', { points: r.reward_amount }),
      drop: ['daily:'],
    });
    if (r) report('daily_signin');
  };
  const move = (step: number) => dispatch({ kind: 'move', step });
  const pad = (n: number) => String(n).padStart(2, '0');
  const signed = new Set(calendar.data?.signed_dates ?? []);

  return (
    <div className="purrnest-daily">
      <section className="purrnest-card purrnest-signin" aria-labelledby="purrnest-signin-title">
        <div>
          <h2 id="purrnest-signin-title" className="purrnest-card-title">
            🎁 {t('purrnest.daily.reward')}
          </h2>
          <p className="muted">{t('purrnest.daily.streak', { n: calendar.data?.consecutive_days ?? profile?.consecutive_days ?? 0 })}</p>
        </div>
        <button type="button" className="btn purrnest-primary purrnest-big" disabled={signedToday} onClick={() => void claimReward()}>
          {signedToday ? t('purrnest.daily.claimed') : t('purrnest.daily.claim')}
        </button>
      </section>

      <section className="purrnest-card" aria-labelledby="purrnest-tasks-title">
        <h2 id="purrnest-tasks-title" className="purrnest-card-title">
          ✅ {t('purrnest.daily.tasks')}
        </h2>
        {tasks.error ? (
          <LoadError text={tasks.error} onRetry={() => void tasks.refresh()} />
        ) : (
          <ul className="purrnest-task-list" aria-label={t('purrnest.daily.tasks')}>
            {(tasks.data ?? []).map((task) => (
              <ProgressRow
                key={task.task_id}
                data-task={task.task_id}
                title={task.task_name}
                desc={task.task_desc}
                progress={task.progress}
                target={task.target}
                claimed={task.claimed}
                ready={task.completed}
                reward={`+${task.reward_points}`}
                claimLabel={t('purrnest.daily.claimTask', { task: task.task_name, points: task.reward_points })}
                onClaim={() =>
                  void act(() => purrnestClaimDailyTask({ task_id: task.task_id }), {
                    done: t('purrnest.daily.taskClaimed', { points: task.reward_points }),
                    drop: ['daily:tasks'],
                  })
                }
              />
            ))}
          </ul>
        )}
      </section>

      <section className="purrnest-card" aria-labelledby="purrnest-weekly-title">
        <h2 id="purrnest-weekly-title" className="purrnest-card-title">
          🏆 {t('purrnest.daily.weekly')}
        </h2>
        {weekly.error && <LoadError text={weekly.error} onRetry={() => void weekly.refresh()} />}
        {weekly.data && (
          <ul className="purrnest-task-list">
            <ProgressRow
              data-weekly={weekly.data.challenge_id}
              title={weekly.data.name}
              desc={weekly.data.description}
              progress={weekly.data.progress}
              target={weekly.data.target}
              claimed={weekly.data.claimed}
              ready={weekly.data.progress >= weekly.data.target}
              reward={`+${weekly.data.reward_points}`}
              onClaim={() =>
                void act(() => purrnestClaimWeeklyChallenge(), {
                  done: t('purrnest.daily.taskClaimed', { points: weekly.data?.reward_points ?? 0 }),
                  drop: ['daily:weekly'],
                })
              }
            />
          </ul>
        )}
      </section>

      <section className="purrnest-card" aria-labelledby="purrnest-calendar-title">
        <div className="purrnest-calendar-head">
          <button type="button" className="btn btn-quiet" aria-label={t('purrnest.daily.prevMonth')} onClick={() => move(-1)}>
            ‹
          </button>
          <h2 id="purrnest-calendar-title" className="purrnest-card-title">
            📅 {t('purrnest.daily.month', { year: shown.year, month: shown.month })}
          </h2>
          <button type="button" className="btn btn-quiet" aria-label={t('purrnest.daily.nextMonth')} onClick={() => move(1)}>
            ›
          </button>
        </div>
        {calendar.error ? (
          <LoadError text={calendar.error} onRetry={() => void calendar.refresh()} />
        ) : (
          <>
            <table className="purrnest-calendar">
              <thead>
                <tr>
                  {(['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'] as const).map((d) => (
                    <th key={d} scope="col">
                      {t(`purrnest.daily.day.${d}`)}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {monthGrid(shown.year, shown.month).map((week, i) => (
                  <tr key={i}>
                    {week.map((day, j) => {
                      const date = day ? `${shown.year}-${pad(shown.month)}-${pad(day)}` : '';
                      return (
                        <td key={j} data-signed={(day && signed.has(date)) || undefined} data-today={date === todayText || undefined}>
                          {day ?? ''}
                          {day && signed.has(date) ? <span className="purrnest-paw" aria-label={t('purrnest.daily.signed')}>🐾</span> : null}
                        </td>
                      );
                    })}
                  </tr>
                ))}
              </tbody>
            </table>
            <ul className="purrnest-milestones" aria-label={t('purrnest.daily.milestones')}>
              {(calendar.data?.milestone_rewards ?? []).map((m) => (
                <li key={m.days} className="purrnest-milestone">
                  <strong>{t('purrnest.daily.days', { n: m.days })}</strong>
                  <span className="muted">{m.reward_desc}</span>
                  <button
                    type="button"
                    className="btn purrnest-claim"
                    disabled={m.claimed || (calendar.data?.consecutive_days ?? 0) < m.days}
                    onClick={() =>
                      void act(() => purrnestClaimSigninMilestone({ days: m.days }), {
                        done: t('purrnest.daily.milestoneClaimed', { n: m.days }),
                        drop: ['daily:calendar'],
                      })
                    }
                  >
                    {m.claimed ? t('purrnest.daily.claimed') : t('purrnest.daily.claim')}
                  </button>
                </li>
              ))}
            </ul>
          </>
        )}
      </section>
    </div>
  );
}
