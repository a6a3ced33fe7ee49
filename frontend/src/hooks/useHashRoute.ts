// The page's route lives in the URL fragment (#/settings/accounts), so a reload
// or the browser's back button keeps the user where they were.
import { useCallback, useEffect, useState } from 'react';

function current(): string {
  const h = window.location.hash.replace(/^#/, '');
  return h.startsWith('/') ? h : '/';
}

export function useHashRoute(): [string, (to: string) => void] {
  const [route, setRoute] = useState(current);
  useEffect(() => {
    const on = () => setRoute(current());
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  const navigate = useCallback((to: string) => {
    if (to === '/') {
      history.pushState(null, '', window.location.pathname + window.location.search);
      setRoute('/');
    } else {
      window.location.hash = to;
    }
  }, []);
  return [route, navigate];
}
