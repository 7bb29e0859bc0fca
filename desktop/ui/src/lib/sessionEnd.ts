// Work that has to go out while the session's tokens are still stored: the tracking controller
// registers the stop of its loops (with their last uploads) here, and sign-out runs it first.

type Finisher = () => Promise<void>;

const finishers = new Set<Finisher>();

/** Registers work to finish before the session ends; the returned function withdraws it. */
export function beforeSessionEnd(finish: Finisher): () => void {
  finishers.add(finish);
  return () => {
    finishers.delete(finish);
  };
}

/** Runs every registered finisher and waits for them, at most `limitMs`. */
export async function finishSessionWork(limitMs = 5_000): Promise<void> {
  if (finishers.size === 0) return;
  const all = Promise.all([...finishers].map((finish) => finish().catch(() => undefined)));
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  try {
    await Promise.race([all, limit]);
  } finally {
    clearTimeout(timer);
  }
}
