import { Component, type ErrorInfo, type ReactNode } from 'react';
import { AlertTriangle } from 'lucide-react';

interface State {
  error: unknown;
}

/** A render error anywhere replaces the page with a card that offers a reload. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error('unknown error') };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[ErrorBoundary] render crashed:', error, info.componentStack);
  }

  render(): ReactNode {
    const { error } = this.state;
    if (!error) return this.props.children;
    const text = error instanceof Error ? error.message : String(error);
    return (
      <div className="flex h-full items-center justify-center p-6">
        <div className="w-full rounded-2xl bg-white p-6 text-center shadow-card">
          <AlertTriangle className="mx-auto mb-3 h-8 w-8 text-amber-500" aria-hidden />
          <h1 className="text-lg font-semibold">Something went wrong</h1>
          <p className="mt-2 text-sm text-muted-foreground">
            The app hit an unexpected error. Reloading usually clears it — your clock-in is unaffected.
          </p>
          <pre className="mt-3 max-h-32 overflow-auto rounded-lg bg-muted p-2 text-left font-mono text-xs">{text}</pre>
          <button
            type="button"
            className="mt-4 w-full rounded-xl bg-primary py-2.5 text-sm font-semibold text-primary-foreground"
            onClick={() => window.location.reload()}
          >
            Reload app
          </button>
          <p className="mt-3 text-xs text-muted-foreground">If it keeps happening, send this message to your HR administrator.</p>
        </div>
      </div>
    );
  }
}
