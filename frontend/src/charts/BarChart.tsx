// A bar chart on a canvas, for the pages that show counts over days or
// categories. Only the pieces of the chart library that bars need are
// registered, so the pages that import this carry a small chunk and every
// other page none of it. The numbers are also given as a visually hidden
// table: a canvas says nothing to a screen reader.
import { useEffect, useId, useRef } from 'react';
import { BarController, BarElement, CategoryScale, Chart, Legend, LinearScale, Tooltip } from 'chart.js';

Chart.register(BarController, BarElement, CategoryScale, LinearScale, Tooltip, Legend);

export interface BarSet {
  label: string;
  values: number[];
  /** One colour for the set, or one per bar. */
  color: string | string[];
}

export function BarChart({
  title,
  labels,
  sets,
  horizontal = false,
  stacked = false,
  height = 220,
  testId,
}: {
  title: string;
  labels: string[];
  sets: BarSet[];
  horizontal?: boolean;
  stacked?: boolean;
  height?: number;
  testId?: string;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const chart = useRef<Chart<'bar'> | null>(null);
  const tableId = useId();

  useEffect(() => {
    if (!canvas.current) return;
    chart.current = new Chart(canvas.current, {
      type: 'bar',
      data: { labels: [], datasets: [] },
      options: {
        indexAxis: horizontal ? 'y' : 'x',
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        plugins: { legend: { display: false, position: 'bottom' } },
        scales: {
          x: { stacked, grid: { display: horizontal }, ticks: horizontal ? { precision: 0 } : {} },
          y: { stacked, beginAtZero: true, grid: { display: !horizontal }, ticks: horizontal ? {} : { precision: 0 } },
        },
      },
    });
    return () => {
      chart.current?.destroy();
      chart.current = null;
    };
    // The layout is fixed for the life of the chart; the data and the legend
    // are filled in below.
  }, [horizontal, stacked]);

  useEffect(() => {
    const c = chart.current;
    if (!c) return;
    c.data.labels = labels;
    c.data.datasets = sets.map((s) => ({ label: s.label, data: s.values, backgroundColor: s.color, borderRadius: 4, maxBarThickness: 36 }));
    c.options.plugins!.legend!.display = sets.length > 1;
    c.update();
    // A chart made anew for another layout starts empty: it is filled again.
  }, [labels, sets, horizontal, stacked]);

  return (
    <figure className="min-w-0" data-testid={testId}>
      <figcaption className="mb-2 text-sm font-medium text-gray-700">{title}</figcaption>
      <div style={{ height }} className="relative">
        <canvas ref={canvas} role="img" aria-label={title} aria-describedby={tableId} />
      </div>
      <table id={tableId} className="sr-only" data-testid="chart-data">
        <thead>
          <tr>
            <th scope="col">项目</th>
            {sets.map((s) => (
              <th key={s.label} scope="col">
                {s.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {labels.map((l, i) => (
            <tr key={`${l}-${i}`}>
              <th scope="row">{l}</th>
              {sets.map((s) => (
                <td key={s.label}>{s.values[i] ?? 0}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </figure>
  );
}
