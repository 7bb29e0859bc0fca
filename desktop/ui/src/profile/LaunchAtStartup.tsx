import { useEffect, useRef, useState } from 'react';
import { PRODUCT_NAME } from '../api/config';
import { mergeClasses } from '../lib/cn';
import { loadAutostart, readLaunchAtStartup } from './launchAtStartup';

export function LaunchAtStartup({ onKnown }: { onKnown(known: boolean): void }) {
  const [on, setOn] = useState<boolean | null>(null);
  const busy = useRef(false);
  const told = useRef(onKnown);
  told.current = onKnown;

  useEffect(() => {
    let live = true;
    loadAutostart()
      .then(readLaunchAtStartup)
      .then(
        (value) => {
          if (!live) return;
          setOn(value);
          told.current(true);
        },
        () => {
          if (!live) return;
          setOn(null);
          told.current(false);
        },
      );
    return () => {
      live = false;
    };
  }, []);

  if (on === null) return null;

  const flip = async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      const facility = await loadAutostart();
      await (on ? facility.disable() : facility.enable());
      setOn(!on);
    } catch {
      /* the switch keeps showing the state it had */
    } finally {
      busy.current = false;
    }
  };

  return (
    <div className="flex items-center gap-3 py-1">
      <div className="flex-1">
        <div className="text-sm font-medium">Launch at startup</div>
        <div className="text-xs text-muted-foreground">Open {PRODUCT_NAME} when your device starts</div>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={on}
        aria-label="Launch at startup"
        onClick={() => void flip()}
        className={mergeClasses('relative h-6 w-11 rounded-full transition-colors', on ? 'bg-primary' : 'bg-muted-foreground/40')}
      >
        <span className={mergeClasses('absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-all', on ? 'left-[22px]' : 'left-0.5')} />
      </button>
    </div>
  );
}
