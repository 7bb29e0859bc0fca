// The order of overlapping runs of one kind of work (a read started by several triggers, a
// connection attempt): each run takes a turn when it begins and asks its turn when it lands.
// A reply whose run began before the run whose reply was last taken is stale; a run that a
// later one has begun after is no longer the latest.

export interface Turn {
  /** No run begun after this one has had its reply taken. */
  fresh(): boolean;
  /** Takes this run's reply when it is still fresh: earlier runs are stale from now on. */
  take(): boolean;
  /** No run has begun after this one. */
  latest(): boolean;
}

export interface ReadOrder {
  begin(): Turn;
}

export function readOrder(): ReadOrder {
  let begun = 0;
  let taken = 0;
  return {
    begin() {
      begun += 1;
      const mine = begun;
      const fresh = () => mine >= taken;
      return {
        fresh,
        take() {
          if (!fresh()) return false;
          taken = mine;
          return true;
        },
        latest: () => mine === begun,
      };
    },
  };
}
