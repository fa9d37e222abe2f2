// coalesced(work): a function that runs the async `work`, or, when a run is
// under way, asks for one more run after it: every call made during a run
// is folded into that one further run. The promise a call returns settles
// when the run that covers the call has ended.
export function coalesced(work) {
  let running = null;
  let again = false;
  return async () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        await work();
      } while (again);
    })();
    try {
      await running;
    } finally {
      running = null;
    }
  };
}
