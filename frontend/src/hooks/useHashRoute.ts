// The route of the page, read from and written to the URL fragment through
// the route table (lib/routes).
import { useCallback, useEffect, useState } from 'react';
import { parseRoute, routePath, type Route } from '../lib/routes';

const current = (): Route => parseRoute(window.location.hash);

export function useHashRoute(): [Route, (to: Route) => void] {
  const [route, setRoute] = useState(current);
  useEffect(() => {
    const on = () => setRoute(current());
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  const navigate = useCallback((to: Route) => {
    if (to.name === 'mail') {
      history.pushState(null, '', window.location.pathname + window.location.search);
      setRoute(to);
    } else {
      window.location.hash = routePath(to);
    }
  }, []);
  return [route, navigate];
}
