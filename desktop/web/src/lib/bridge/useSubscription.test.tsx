import { act, render } from '@testing-library/react';
import type { Unsubscribe } from './desktopApi';
import { useSubscription } from './useSubscription';

function Subscriber({
  subscribe,
  onEvent,
}: {
  subscribe: (handler: (value: number) => void) => Promise<Unsubscribe>;
  onEvent: (value: number) => void;
}) {
  useSubscription(subscribe, onEvent);
  return null;
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('useSubscription', () => {
  it('calls an unsubscribe that arrives after the component went away at once', async () => {
    const pending = deferred<Unsubscribe>();
    const unsubscribe = vi.fn();
    const view = render(<Subscriber subscribe={() => pending.promise} onEvent={() => undefined} />);
    view.unmount();
    await act(async () => pending.resolve(unsubscribe));
    expect(unsubscribe).toHaveBeenCalledTimes(1);
  });

  it('keeps the subscription while mounted and drops it when the component goes', async () => {
    let emit: (value: number) => void = () => undefined;
    const unsubscribe = vi.fn();
    const seen: number[] = [];
    const view = render(
      <Subscriber
        subscribe={async (handler) => {
          emit = handler;
          return unsubscribe;
        }}
        onEvent={(value) => seen.push(value)}
      />,
    );
    await act(async () => undefined);
    emit(1);
    expect(unsubscribe).not.toHaveBeenCalled();
    view.unmount();
    expect(unsubscribe).toHaveBeenCalledTimes(1);
    emit(2);
    expect(seen).toEqual([1]);
  });

  it('ignores a failed subscription', async () => {
    // The bridge took the handler before it refused; what it still sends must reach no one,
    // and the unsubscribe a success would have handed out is never called.
    const pending = deferred<void>();
    let emit: (value: number) => void = () => undefined;
    const onEvent = vi.fn();
    const unsubscribe = vi.fn();
    const view = render(
      <Subscriber
        subscribe={(handler) => {
          emit = handler;
          return pending.promise.then(() => unsubscribe);
        }}
        onEvent={onEvent}
      />,
    );
    await act(async () => pending.reject(new Error('refused')));
    emit(1);
    view.unmount();
    emit(2);
    expect(onEvent).not.toHaveBeenCalled();
    expect(unsubscribe).not.toHaveBeenCalled();
  });
});
