// The cat game's calendar as a player meets it, written out once for the flows that check its
// figures: which events a local date has, the points multiplier and the shop's price factor they
// give, and how a reward, a grant and a price come out on that day. The days the flows run on are
// a table: every kind of day the rules tell apart, each at a moment and in a zone of its own.

export interface GameDay {
  name: string;
  at: string; // the moment the program's and the page's clocks start at (RFC 3339)
  tz: string; // the zone of both; the holiday calendar follows its local date
}

// The local date (YYYY-MM-DD) of a moment in a zone.
export function localDate(at: string | number, tz: string): string {
  const parts = new Intl.DateTimeFormat('en-CA', { timeZone: tz, year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date(at));
  return parts; // en-CA writes YYYY-MM-DD
}

// The UTC date, the game's day for the daily reward.
export const utcDate = (at: string | number) => new Date(at).toISOString().slice(0, 10);

const HOLIDAYS: { month: number; first: number; last: number; multiplier: number; discount: number }[] = [
  { month: 1, first: 1, last: 15, multiplier: 2.0, discount: 0.8 },
  { month: 2, first: 14, last: 14, multiplier: 1.5, discount: 0.85 },
  { month: 5, first: 1, last: 1, multiplier: 2.0, discount: 1.0 },
  { month: 6, first: 1, last: 1, multiplier: 2.0, discount: 0.7 },
  { month: 10, first: 25, last: 31, multiplier: 1.8, discount: 0.8 },
  { month: 12, first: 20, last: 31, multiplier: 2.0, discount: 0.75 },
];

// The events of a local date: the weekend first, then at most one holiday; the day's multiplier is
// the largest of theirs (1 with none), its price factor the smallest.
export function dayRules(local: string): { events: number; multiplier: number; discount: number } {
  const [y, m, d] = local.split('-').map(Number) as [number, number, number];
  const weekday = new Date(Date.UTC(y, m - 1, d)).getUTCDay();
  const listed: { multiplier: number; discount: number }[] = [];
  if (weekday === 0 || weekday === 6) listed.push({ multiplier: 1.5, discount: 0.9 });
  const holiday = HOLIDAYS.find((h) => h.month === m && d >= h.first && d <= h.last);
  if (holiday) listed.push(holiday);
  return {
    events: listed.length,
    multiplier: Math.max(1, ...listed.map((e) => e.multiplier)),
    discount: Math.min(1, ...listed.map((e) => e.discount)),
  };
}

// Halves away from zero, as the game rounds.
export const round = (x: number) => Math.sign(x) * Math.round(Math.abs(x));

// What a player is paid and charged on a day of the given rules.
export function dayFigures(rules: { multiplier: number; discount: number }) {
  const m = rules.multiplier;
  return {
    // Points added by the game for an amount (a grant, a mini-game's score): multiplied on a day that
    // multiplies, rounded.
    granted: (amount: number) => (m > 1 && amount > 0 ? round(amount * m) : amount),
    // The first day's sign-in (streak 1, 15 points): what is credited, and what the notice says.
    firstSignIn: () => {
      const reward = 15;
      const bonus = m > 1 ? round((m - 1) * reward) : 0;
      return { credited: reward + bonus, shown: round(m * reward) };
    },
    // What an item of the given list price costs: the factor times the price, rounded up.
    cost: (price: number) => (rules.discount < 1 ? Math.ceil(rules.discount * price) : price),
  };
}

// Every kind of day the rules tell apart. Each is a moment away from any midnight of its zone and of
// UTC, so a flow that runs for minutes stays on its day, but for the last one, whose local date
// (Saturday 16 January, a weekend after the new-year holiday) is not its UTC date (Friday
// 15 January, inside it).
export const GAME_DAYS: GameDay[] = [
  { name: 'an ordinary weekday', at: '2027-03-10T10:00:00+08:00', tz: 'Asia/Shanghai' },
  { name: 'a weekend', at: '2027-03-13T10:00:00+08:00', tz: 'Asia/Shanghai' },
  { name: 'a x2 holiday (children\'s day)', at: '2027-06-01T10:00:00+08:00', tz: 'Asia/Shanghai' },
  { name: 'a x1.5 holiday on a weekday (14 February)', at: '2028-02-14T10:00:00+08:00', tz: 'Asia/Shanghai' },
  { name: 'a x1.8 holiday (Halloween week)', at: '2027-10-27T10:00:00+08:00', tz: 'Asia/Shanghai' },
  { name: 'a weekend inside the Christmas holiday', at: '2027-12-25T10:00:00+08:00', tz: 'Asia/Shanghai' },
  { name: 'a local date that is not the UTC date', at: '2027-01-15T16:30:00Z', tz: 'Asia/Shanghai' },
];
