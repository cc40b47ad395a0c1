import { useEffect, useRef } from 'react';
import type uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { useI18n } from '../../../lib/i18n';
import type { ChartData } from './tokenStatsModel';

function cssVar(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v === '' ? fallback : v;
}

/** Tokens per bucket as bars, drawn with uPlot; buckets are category labels on the x axis. */
export function UsageChart({ data }: { data: ChartData }) {
  const { t } = useI18n();
  const host = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    const el = host.current;
    if (!el || data.labels.length === 0) return;
    let plot: uPlot | null = null;
    let resize: ResizeObserver | null = null;
    let live = true;
    // Loaded on first use: the library measures the screen when it loads.
    void import('uplot').then(({ default: UPlot }) => {
      if (!live) return;
      const accent = cssVar('--accent', '#3b82f6');
      const text = cssVar('--text-muted', '#6b7280');
      const grid = cssVar('--border', '#e5e7eb');
      const xs = data.labels.map((_, i) => i);
      const bars = UPlot.paths.bars ? UPlot.paths.bars({ size: [0.6, 48] }) : undefined;
      const width = () => Math.max(280, el.clientWidth);
      const axis = { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
      const made = new UPlot(
        {
          width: width(),
          height: 220,
          legend: { show: false },
          cursor: { drag: { x: false, y: false } },
          scales: {
            x: { time: false, range: [-0.5, Math.max(0.5, xs.length - 0.5)] },
            // Bars stand on zero, not on the smallest value.
            y: { range: (_u, _min, max) => [0, max > 0 ? max * 1.1 : 1] },
          },
          axes: [
            { ...axis, values: (_u, ticks) => ticks.map((t) => data.labels[t] ?? ''), splits: () => xs },
            { ...axis, size: 64, values: (_u, ticks) => ticks.map((t) => t.toLocaleString('en-US')) },
          ],
          series: [{}, { label: 'Token', stroke: accent, fill: `${accent}55`, width: 1, paths: bars, points: { show: false } }],
        },
        [xs, data.tokens],
        el,
      );
      plot = made;
      resize = new ResizeObserver(() => made.setSize({ width: width(), height: 220 }));
      resize.observe(el);
    });
    return () => {
      live = false;
      resize?.disconnect();
      plot?.destroy();
    };
  }, [data]);

  if (data.labels.length === 0) return <p className="empty-note">{t('stats.noUsage')}</p>;
  return <div ref={host} className="usage-chart" data-usage-chart aria-label={t('stats.chart')} role="img" />;
}
