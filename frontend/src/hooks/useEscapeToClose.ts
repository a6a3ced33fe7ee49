// Esc closes a page laid over the mail. Not when something inside took the
// key first (a field clearing itself, a list closing its suggestions) nor
// while a dialog is open over the page: that Esc is the dialog's.
import { useEffect } from 'react';

export function useEscapeToClose(onClose: () => void) {
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      if (document.querySelector('[role=dialog][aria-modal=true]')) return;
      onClose();
    };
    window.addEventListener('keydown', on);
    return () => window.removeEventListener('keydown', on);
  }, [onClose]);
}
