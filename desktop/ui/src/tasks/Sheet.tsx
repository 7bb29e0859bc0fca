import { useCallback, useEffect, useRef, type ReactNode } from 'react';
import { X } from 'lucide-react';

// A sheet from the bottom of the window over a dimmed backdrop; Escape anywhere closes it, unless
// the sheet is held open (a form that is saving).

/** Runs `handler` when Escape is pressed anywhere in the window. */
export function useEscape(handler: () => void): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') handler();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [handler]);
}

interface SheetProps {
  title: string;
  onClose(): void;
  children: ReactNode;
  headerExtra?: ReactNode;
  /** While true, neither Escape nor the close button closes the sheet. */
  holdOpen?: boolean;
}

export function Sheet({ title, onClose, children, headerExtra, holdOpen = false }: SheetProps) {
  const held = useRef(holdOpen);
  held.current = holdOpen;
  const close = useCallback(() => {
    if (!held.current) onClose();
  }, [onClose]);
  useEscape(close);
  return (
    <div className="fixed inset-0 z-40 flex items-end bg-slate-900/40" role="dialog" aria-modal="true" aria-label={title}>
      <div className="flex max-h-[94vh] w-full flex-col rounded-t-2xl bg-white shadow-2xl">
        <div className="flex items-center gap-2 border-b border-slate-100 px-4 py-3">
          <h2 className="flex-1 text-base font-semibold text-slate-900">{title}</h2>
          {headerExtra}
          <button type="button" aria-label="Close" title="Close" className="rounded-full p-1 text-slate-500 hover:bg-slate-100 disabled:opacity-40" disabled={holdOpen} onClick={close}>
            <X className="h-4 w-4" />
          </button>
        </div>
        <div className="overflow-y-auto px-4 py-3">{children}</div>
      </div>
    </div>
  );
}

/** Closes an open picker when a press lands outside `ref`. */
export function useOutsidePress(open: boolean, ref: React.RefObject<HTMLElement | null>, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open, ref, close]);
}
