import { BRIDGE_UNAVAILABLE, createShellBridge, type BridgeMessage, type BridgeReceiver } from './shellBridge';

// A host window with a message port that records what the page posts.
function setup() {
  const host: { __lorqBridge?: BridgeReceiver } = {};
  const posted: BridgeMessage[] = [];
  const bridge = createShellBridge(host, () => ({ postMessage: (message: BridgeMessage) => posted.push(message) }));
  const receiver = () => {
    if (host.__lorqBridge === undefined) {
      throw new Error('no receiver installed');
    }
    return host.__lorqBridge;
  };
  return { bridge, posted, receiver };
}

describe('createShellBridge', () => {
  it('posts each call with its own id and settles it by the reply of that id', async () => {
    const { bridge, posted, receiver } = setup();
    const first = bridge.invoke('router_status', {});
    const second = bridge.invoke('router_logs', { limit: 5 });
    expect(posted).toEqual([
      { id: 1, cmd: 'router_status', args: {} },
      { id: 2, cmd: 'router_logs', args: { limit: 5 } },
    ]);
    receiver().reply(2, false, { code: 'INVALID_PARAMS', message: 'log limit must be between 1 and 200' });
    receiver().reply(1, true, { state: 'absent' });
    await expect(first).resolves.toEqual({ state: 'absent' });
    await expect(second).rejects.toEqual({ code: 'INVALID_PARAMS', message: 'log limit must be between 1 and 200' });
  });

  it('ignores a reply for an id it never sent or already settled', async () => {
    const { bridge, receiver } = setup();
    const call = bridge.invoke('poll_snapshot', {});
    receiver().reply(99, true, 'stray');
    receiver().reply(1, true, 'first');
    receiver().reply(1, true, 'second');
    await expect(call).resolves.toBe('first');
  });

  it('rejects with a plain text when the shell is not there', async () => {
    const bridge = createShellBridge({}, () => undefined);
    await expect(bridge.invoke('router_status', {})).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(bridge.listen('router-poll-snapshot', () => undefined)).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  it('rejects when posting throws', async () => {
    const bridge = createShellBridge({}, () => ({
      postMessage: () => {
        throw new Error('detached');
      },
    }));
    await expect(bridge.invoke('router_status', {})).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  it('registers a listener, routes its envelopes and drops it on the shell side', async () => {
    const { bridge, posted, receiver } = setup();
    const seen: unknown[] = [];
    const listening = bridge.listen('router-poll-snapshot', (envelope) => seen.push(envelope.payload));
    expect(posted[0]).toEqual({ id: 1, cmd: 'event:listen', args: { event: 'router-poll-snapshot' } });
    receiver().reply(1, true, 7);
    const unlisten = await listening;

    receiver().emit({ event: 'router-poll-snapshot', id: 7, payload: { revision: 1 } });
    receiver().emit({ event: 'router-poll-snapshot', id: 8, payload: { revision: 2 } });
    receiver().emit({ event: 'main-window-focused', id: 7, payload: null });
    expect(seen).toEqual([{ revision: 1 }]);

    unlisten();
    expect(posted[1]).toEqual({ id: 2, cmd: 'event:unlisten', args: { event: 'router-poll-snapshot', id: 7 } });
    receiver().emit({ event: 'router-poll-snapshot', id: 7, payload: { revision: 3 } });
    expect(seen).toEqual([{ revision: 1 }]);

    unlisten();
    expect(posted).toHaveLength(2);
  });

  it('fails a listen whose answer is no listener id', async () => {
    const { bridge, receiver } = setup();
    const listening = bridge.listen('main-window-focused', () => undefined);
    receiver().reply(1, true, null);
    await expect(listening).rejects.toThrow();
  });
});
