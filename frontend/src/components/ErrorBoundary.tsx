// Last resort when a screen fails to draw: a message and a way back, instead
// of an empty page.
import { Component, type ReactNode } from 'react';
import { Icon } from './Icon';

export class ErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 text-gray-700" role="alert">
        <Icon name="alert" className="h-10 w-10 text-amber-500" />
        <p className="text-base font-medium">界面出现问题</p>
        <p className="max-w-md text-center text-sm text-gray-500">{this.state.error.message}</p>
        <button type="button" className="rounded-md bg-indigo-600 px-3 py-1.5 text-sm text-white" onClick={() => window.location.reload()}>
          重新加载
        </button>
      </div>
    );
  }
}
