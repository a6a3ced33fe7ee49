// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useEscapeToClose } from './useEscapeToClose';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Page({ onClose }: { onClose: () => void }) {
  useEscapeToClose(onClose);
  return <input aria-label="field" />;
}

describe('useEscapeToClose', () => {
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  afterEach(() => {
    document.querySelectorAll('[role=dialog]').forEach((d) => d.remove());
  });

  it.each([
    { what: 'Esc closes', key: 'Escape', arrange: () => {}, taken: false, closes: true },
    { what: 'another key does not', key: 'Enter', arrange: () => {}, taken: false, closes: false },
    { what: 'an Esc a field took does not', key: 'Escape', arrange: () => {}, taken: true, closes: false },
    {
      what: 'an Esc while a dialog is open does not',
      key: 'Escape',
      arrange: () => {
        const d = document.createElement('div');
        d.setAttribute('role', 'dialog');
        d.setAttribute('aria-modal', 'true');
        document.body.append(d);
      },
      taken: false,
      closes: false,
    },
  ])('$what', ({ key, arrange, taken, closes }) => {
    const onClose = vi.fn();
    act(() => root.render(<Page onClose={onClose} />));
    arrange();
    const field = host.querySelector('input')!;
    if (taken) field.addEventListener('keydown', (e) => e.preventDefault(), { once: true });
    field.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
  });

  it('stops listening once the page is gone', () => {
    const onClose = vi.fn();
    act(() => root.render(<Page onClose={onClose} />));
    act(() => root.render(<p />));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(onClose).not.toHaveBeenCalled();
  });
});
