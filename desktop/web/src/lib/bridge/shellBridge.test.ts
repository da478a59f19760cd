import { BRIDGE_UNAVAILABLE, createShellBridge, type EventHandler, type ShellObject } from './shellBridge';

// A stand-in for the object the shell's bridge script puts into the page.
class FakeShell implements ShellObject {
  readonly invoked: Array<[string, Record<string, unknown>]> = [];
  readonly unlistened: Array<[string, number]> = [];
  readonly handlers = new Map<number, { event: string; handler: EventHandler }>();
  answer: unknown = null;
  listenerId: unknown = 1;

  invoke(command: string, args: Record<string, unknown>) {
    this.invoked.push([command, args]);
    return Promise.resolve(this.answer);
  }

  listen(event: string, handler: EventHandler) {
    if (typeof this.listenerId === 'number') {
      this.handlers.set(this.listenerId, { event, handler });
    }
    return Promise.resolve(this.listenerId);
  }

  unlisten(event: string, id: number) {
    this.unlistened.push([event, id]);
    return Promise.resolve();
  }

  emit(event: string, payload: unknown) {
    for (const [id, entry] of this.handlers) {
      if (entry.event === event) {
        entry.handler({ event, id, payload });
      }
    }
  }
}

describe('createShellBridge', () => {
  it('passes the command and its arguments on unchanged', async () => {
    const shell = new FakeShell();
    shell.answer = { state: 'absent' };
    const bridge = createShellBridge(() => shell);
    const args = { request: { dirty: true } };
    await expect(bridge.invoke('set_agent_draft_dirty', args)).resolves.toEqual({ state: 'absent' });
    expect(shell.invoked[0]?.[1]).toBe(args);
  });

  it('rejects with a plain text when the shell is not there', async () => {
    const bridge = createShellBridge(() => undefined);
    await expect(bridge.invoke('router_status', {})).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(bridge.listen('router-poll-snapshot', () => undefined)).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  it('removes the local handler before it asks the shell to drop the listener', async () => {
    const shell = new FakeShell();
    shell.listenerId = 7;
    const bridge = createShellBridge(() => shell);
    const seen: unknown[] = [];
    const unlisten = await bridge.listen('router-poll-snapshot', (envelope) => seen.push(envelope.payload));

    shell.emit('router-poll-snapshot', { revision: 1 });
    unlisten();
    expect(shell.unlistened).toEqual([['router-poll-snapshot', 7]]);
    // An event the shell sends before it has dropped the listener is not seen.
    shell.emit('router-poll-snapshot', { revision: 2 });
    expect(seen).toEqual([{ revision: 1 }]);

    unlisten();
    expect(shell.unlistened).toHaveLength(1);
  });

  it('fails a listen whose answer is no listener id', async () => {
    const shell = new FakeShell();
    shell.listenerId = 'seven';
    const bridge = createShellBridge(() => shell);
    await expect(bridge.listen('main-window-focused', () => undefined)).rejects.toThrow();
  });
});
