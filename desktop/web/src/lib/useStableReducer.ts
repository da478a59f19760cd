import { useCallback, useRef, useState } from 'react';

// As useReducer, but an action whose reducer answers the same state object renders
// nothing: useReducer would render the component before it found that out. The reducer
// runs at once, on the newest state, so it must be pure and stable.
export function useStableReducer<S, A>(reducer: (state: S, action: A) => S, initial: S): [S, (action: A) => void] {
  const [state, setState] = useState(initial);
  const latest = useRef(initial);
  const dispatch = useCallback(
    (action: A) => {
      const next = reducer(latest.current, action);
      if (next === latest.current) return;
      latest.current = next;
      setState(next);
    },
    [reducer],
  );
  return [state, dispatch];
}
