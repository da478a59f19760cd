import { createDesktopApi, type DesktopApi } from '@/lib/bridge/desktopApi';
import type { EventHandler, Invoke, Listen } from '@/lib/bridge/shellBridge';

export interface RecordedCall {
  readonly command: string;
  readonly args: Record<string, unknown>;
}

// Answers a command: a value resolves the call, a thrown value rejects it.
export type FakeAnswer = (args: Record<string, unknown>) => unknown;

// A stand-in for the shell's bridge that records every call and lets a test
// answer commands and emit events.
export class FakeBridge {
  readonly calls: RecordedCall[] = [];
  readonly answers = new Map<string, FakeAnswer>();
  private readonly listeners = new Map<number, { event: string; handler: EventHandler }>();
  private nextListener = 1;

  readonly invoke: Invoke = async (command, args) => {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    return answer === undefined ? null : answer(args);
  };

  readonly listen: Listen = async (event, handler) => {
    const id = this.nextListener;
    this.nextListener += 1;
    this.listeners.set(id, { event, handler });
    return () => {
      this.listeners.delete(id);
    };
  };

  answer(command: string, answer: FakeAnswer): this {
    this.answers.set(command, answer);
    return this;
  }

  emit(event: string, payload: unknown = null): void {
    for (const [id, listener] of [...this.listeners]) {
      if (listener.event === event) {
        listener.handler({ event, id, payload });
      }
    }
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((listener) => listener.event === event).length;
  }

  callsOf(command: string): RecordedCall[] {
    return this.calls.filter((call) => call.command === command);
  }

  api(): DesktopApi {
    return createDesktopApi(this.invoke, this.listen);
  }
}
