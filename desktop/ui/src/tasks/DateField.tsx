import type { InputHTMLAttributes } from 'react';
import { mergeClasses } from '../lib/cn';

type DateFieldProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'value'> & { value: string };

/**
 * A date input whose look says whether a date is set. The web view fills an empty date input
 * with today's date in the field's own text colour, which reads as a chosen date; an empty field
 * takes the muted placeholder colour instead, and a chosen date the dark text colour.
 */
export function DateField({ value, className, ...rest }: DateFieldProps) {
  const empty = value === '';
  return (
    <input
      {...rest}
      type="date"
      value={value}
      data-empty={empty ? '' : undefined}
      className={mergeClasses(className, empty ? 'text-slate-400' : 'text-slate-900')}
    />
  );
}
