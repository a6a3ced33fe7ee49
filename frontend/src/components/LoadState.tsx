// What a page shows around what it loads: the error (with a retry where the
// page can load again), a spinner until the data is there, the empty text,
// and only then the content, which is handed the loaded data.
import type { ReactNode } from 'react';
import { Spinner } from './Icon';
import { Button } from './ui';

export function LoadState<T>({
  data,
  error,
  empty,
  onRetry,
  className = '',
  children,
}: {
  /** null or undefined while loading. */
  data: T | null | undefined;
  error?: string | null;
  /** What stands for data that holds nothing: a text in the usual box, an element of the page's own, or null when there is something to show. */
  empty?: (data: T) => ReactNode;
  onRetry?: () => void;
  /** Placement of the error and the spinner in the page (padding, grid span). */
  className?: string;
  children: (data: T) => ReactNode;
}) {
  if (error)
    return (
      <div role="alert" className={`flex items-center gap-3 text-sm text-red-600 ${className}`}>
        <span>{error}</span>
        {onRetry ? (
          <Button className="px-2 py-1 text-xs" onClick={onRetry}>
            重试
          </Button>
        ) : null}
      </div>
    );
  if (data === null || data === undefined)
    return (
      <p className={`text-sm text-gray-500 ${className}`} role="status">
        <Spinner className="mr-2 inline" /> 正在加载…
      </p>
    );
  const instead = empty?.(data);
  if (instead !== null && instead !== undefined && instead !== false) {
    return typeof instead === 'string' ? <p className="rounded-md bg-gray-50 px-3 py-4 text-center text-sm text-gray-500">{instead}</p> : <>{instead}</>;
  }
  return <>{children(data)}</>;
}
