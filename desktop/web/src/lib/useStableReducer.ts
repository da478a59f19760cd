import { useCallback, useRef, useState } from 'react';

// As useReducer, but an action whose reducer answers the same state object renders
// nothing: useReducer would render the component before it found that out. The reducer
// runs at once, on the newest state, so it must be pure and stable.
//
// `rendersTheSame`, when given, also spares a render for a new state that would draw the
// same screen as the one drawn last: the state is kept as the newest (the next action
// starts from it, `current` reads it) and is drawn with the next change that shows.
export function useStableReducer<S, A>(
  reducer: (state: S, action: A) => S,
  initial: S,
  rendersTheSame?: (drawn: S, next: S) => boolean,
): [S, (action: A) => void, () => S] {
  const [state, setState] = useState(initial);
  const latest = useRef(initial);
  const drawn = useRef(initial);
  const dispatch = useCallback(
    (action: A) => {
      const next = reducer(latest.current, action);
      if (next === latest.current) return;
      latest.current = next;
      if (rendersTheSame?.(drawn.current, next)) return;
      drawn.current = next;
      setState(next);
    },
    [reducer, rendersTheSame],
  );
  const current = useCallback(() => latest.current, []);
  return [state, dispatch, current];
}
