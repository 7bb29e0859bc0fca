/** A row of three labelled figures, as on the clock card and the profile. */
export function Tiles({ items }: { items: [string, string][] }) {
  return (
    <div className="grid grid-cols-3 gap-2 text-center">
      {items.map(([label, value]) => (
        <div key={label} className="rounded-xl bg-muted px-2 py-2">
          <div className="text-[11px] text-muted-foreground">{label}</div>
          <div className="text-sm font-semibold tabular-nums">{value}</div>
        </div>
      ))}
    </div>
  );
}
