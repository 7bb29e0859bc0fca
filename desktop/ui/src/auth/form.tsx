import { useState, type InputHTMLAttributes, type ReactNode } from 'react';
import { Loader2 } from 'lucide-react';
import { mergeClasses } from '../lib/cn';

export function FormField(props: { label: string; htmlFor: string; icon?: ReactNode; suffix?: ReactNode; children: ReactNode }) {
  const [focused, setFocused] = useState(false);
  return (
    <div className="space-y-1.5">
      <label htmlFor={props.htmlFor} className="block text-[11px] font-semibold uppercase tracking-wide text-muted-foreground">
        {props.label}
      </label>
      <div
        onFocusCapture={() => setFocused(true)}
        onBlurCapture={() => setFocused(false)}
        className={mergeClasses(
          'flex items-center gap-2 rounded-xl bg-muted px-3 py-2.5 transition',
          focused && 'ring-2 ring-primary',
        )}
      >
        {props.icon && <span className="text-muted-foreground">{props.icon}</span>}
        {props.children}
        {props.suffix}
      </div>
    </div>
  );
}

export function TextInput(props: InputHTMLAttributes<HTMLInputElement>) {
  const { className, ...rest } = props;
  return (
    <input
      {...rest}
      className={mergeClasses('min-w-0 flex-1 border-0 bg-transparent text-sm outline-none placeholder:text-muted-foreground', className)}
    />
  );
}

export function ErrorNote({ children }: { children: ReactNode }) {
  return (
    <div role="alert" className="rounded-xl border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-700">
      {children}
    </div>
  );
}

export function SubmitButton(props: { busy: boolean; busyLabel: string; disabled?: boolean; children: ReactNode }) {
  const off = props.busy || !!props.disabled;
  return (
    <button
      type="submit"
      disabled={off}
      className={mergeClasses(
        'flex w-full items-center justify-center gap-2 rounded-xl bg-primary py-3 text-sm font-semibold text-primary-foreground transition',
        off && 'cursor-not-allowed opacity-60',
      )}
    >
      {props.busy ? (
        <>
          <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
          {props.busyLabel}
        </>
      ) : (
        props.children
      )}
    </button>
  );
}
