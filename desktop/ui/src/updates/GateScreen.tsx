import type { ReactElement, ReactNode } from 'react';

/** A full-window screen that cannot be dismissed; its layer of the page lies above the app's. */
export function GateScreen(props: { icon: ReactNode; title: string; error: string | null; children: ReactNode }): ReactElement {
  return (
    <div className="fixed inset-0 flex items-center justify-center bg-white p-6" role="alertdialog" aria-modal="true">
      <div className="w-full max-w-sm text-center">
        <div className="mx-auto mb-4 flex h-14 w-14 items-center justify-center rounded-full bg-indigo-50">{props.icon}</div>
        <h1 className="text-xl font-semibold text-gray-900">{props.title}</h1>
        {props.children}
        {props.error ? (
          <p className="mt-3 text-sm text-red-600" role="alert">
            {props.error}
          </p>
        ) : null}
      </div>
    </div>
  );
}
