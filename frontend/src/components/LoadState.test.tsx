// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it, vi } from 'vitest';
import { LoadState } from './LoadState';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const host = document.createElement('div');
document.body.append(host);
const root = createRoot(host);

describe('LoadState', () => {
  const empty = (xs: string[]) => (xs.length ? null : '暂无记录');

  it.each([
    { what: 'the error wins over data', data: ['a'], error: '服务不可用', shows: '服务不可用', role: 'alert' },
    { what: 'no data yet is loading', data: null, error: null, shows: '正在加载…', role: 'status' },
    { what: 'loaded but empty', data: [], error: null, shows: '暂无记录', role: null },
    { what: 'loaded', data: ['a', 'b'], error: null, shows: 'a,b', role: null },
  ])('$what', ({ data, error, shows, role }) => {
    const content = vi.fn((xs: string[]) => <p data-testid="content">{xs.join(',')}</p>);
    act(() =>
      root.render(
        <LoadState data={data} error={error} empty={empty}>
          {content}
        </LoadState>,
      ),
    );
    expect(host.textContent).toContain(shows);
    if (role) expect(host.querySelector(`[role=${role}]`)).not.toBeNull();
    // The content is only drawn from data that is there.
    expect(content).toHaveBeenCalledTimes(shows === 'a,b' ? 1 : 0);
  });

  it('offers a retry with the error only when the page can load again', () => {
    const retry = vi.fn();
    act(() => root.render(<LoadState data={null} error="加载失败" onRetry={retry}>{() => null}</LoadState>));
    const button = [...host.querySelectorAll('button')].find((b) => b.textContent === '重试');
    act(() => button?.click());
    expect(retry).toHaveBeenCalledTimes(1);
    act(() => root.render(<LoadState data={null} error="加载失败">{() => null}</LoadState>));
    expect(host.querySelector('button')).toBeNull();
  });
});
