// A stand-in for the shell's injected bridge, for tests of the page: it answers the native
// commands and the shell facilities from a table, records every call, serves the page's HTTP
// from a handler function, and delivers events the way the native side does.
import { base64ToBytes } from './bytes';
import type { HeaderList } from './http';
import type { QorvaBridge } from './bridge';
import { resetListeners } from './events';

export interface FakeHttpRequest {
  rid: number;
  url: string;
  method: string;
  headers: HeaderList;
  body: null | { text: string } | { base64: string };
  timeoutMs?: number;
  /** Value of a request header, looked up without regard to case. */
  header(name: string): string | undefined;
  bodyBytes(): Uint8Array | null;
  bodyText(): string | null;
  bodyJson(): unknown;
}

export interface FakeHttpReply {
  status?: number;
  statusText?: string;
  headers?: HeaderList | Record<string, string>;
  /** Text or bytes as is; any other value is sent as JSON. */
  body?: unknown;
  /** The body in pieces, one per `http_read`. */
  chunks?: (string | Uint8Array)[];
  /** The body fails after its pieces with this transport text. */
  failAfterChunks?: string;
}

/** Throwing a string (or an Error) from the handler is a transport failure of that text. */
export type FakeHttpHandler = (req: FakeHttpRequest) => FakeHttpReply | Promise<FakeHttpReply>;

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export const FAKE_AGENT_ID = '0f8fad5b-d9cb-469f-a165-70867728950e';

const STATUS_TEXT: Record<number, string> = {
  200: 'OK', 201: 'Created', 204: 'No Content', 400: 'Bad Request', 401: 'Unauthorized',
  403: 'Forbidden', 404: 'Not Found', 409: 'Conflict', 500: 'Internal Server Error',
};

function nativeDefaults(): Record<string, CommandHandler> {
  const nulls = [
    'append_log', 'bring_to_front', 'update_tray_tooltip', 'open_external_url', 'set_idle_threshold',
    'set_inactive_tracking', 'suppress_auto_clockout', 'set_idle_clockout_enabled', 'confirm_presence',
    'set_clock_status', 'set_active_task', 'set_auth_context', 'set_session_foreign', 'write_hosts_block',
    'install_privileged_helper', 'terminate_process',
  ];
  const table: Record<string, CommandHandler> = {};
  for (const n of nulls) table[n] = () => null;
  Object.assign(table, {
    restart_app: () => new Promise(() => {}),
    get_agent_id: () => FAKE_AGENT_ID,
    get_idle_time: () => 0,
    get_idle_state: () => ({ idleSeconds: 0, hookState: 'healthy', genuineSeen: true }),
    has_screen_recording_permission: () => true,
    capture_screenshot: () => '',
    screen_fingerprint: () => '0000000000000000',
    get_active_window_info: () => ({ app_name: 'Files', title: 'Home', process_id: 4242, process_path: '/usr/bin/files' }),
    read_hosts_block: () => [],
    privileged_helper_status: () => true,
    install_update_silently: () => 'up_to_date',
    'shell|app_version': () => '1.0.26',
    'shell|app_name': () => 'Qorva HR',
    'shell|window_available_monitors': () => [{ name: 'FAKE-1', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 }],
    'shell|window_set_size': () => null,
    'shell|window_set_position': () => null,
    'shell|window_set_always_on_top': () => null,
    'shell|window_set_title': () => null,
    'shell|window_intercept_close': () => null,
    'shell|window_close': () => null,
    'shell|window_destroy': () => null,
    'shell|program_ending_done': () => null,
    'shell|autostart_enable': () => null,
    'shell|autostart_disable': () => null,
    'shell|autostart_is_enabled': () => false,
    'shell|updater_check': () => null,
    'shell|opener_open_url': (args: Record<string, unknown>) => {
      const url = String(args.url ?? '');
      if (!/^(https?:|mailto:|tel:)/i.test(url)) throw `opener: url not allowed: ${url}`;
      return null;
    },
  });
  return table;
}

function bytesOf(v: string | Uint8Array): Uint8Array {
  return typeof v === 'string' ? new TextEncoder().encode(v) : v;
}

function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

interface OpenReply {
  pieces: Uint8Array[];
  failText?: string;
  cancelled: boolean;
  done: boolean;
}

export class FakeBridge {
  readonly calls: FakeCall[] = [];
  readonly requests: FakeHttpRequest[] = [];
  private commands: Record<string, CommandHandler>;
  private replies = new Map<number, OpenReply>();
  private nextRid = 1;
  httpHandler: FakeHttpHandler = () => ({ status: 404, body: { success: false, message: 'no handler' } });
  readonly bridge: QorvaBridge;

  constructor() {
    this.commands = nativeDefaults();
    this.commands['shell|http_fetch'] = (a) => this.httpFetch(a);
    this.commands['shell|http_read'] = (a) => this.httpRead(a);
    this.commands['shell|http_cancel'] = (a) => this.httpCancel(a);
    this.bridge = {
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        const a = args ?? {};
        this.calls.push({ cmd, args: a });
        const handler = this.commands[cmd];
        if (!handler) throw `command ${cmd} not found`;
        return await handler(a);
      },
      emit: () => {},
    };
  }

  /** Replaces a command's answer; throw (a string) from it to make the command fail. */
  on(cmd: string, handler: CommandHandler): this {
    this.commands[cmd] = handler;
    return this;
  }

  /** Removes a command, so that calling it fails like one this build lacks. */
  remove(cmd: string): this {
    delete this.commands[cmd];
    return this;
  }

  http(handler: FakeHttpHandler): this {
    this.httpHandler = handler;
    return this;
  }

  /** Calls of one command (native or shell), in order. */
  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** Native commands only (no `shell|…`), in order. */
  nativeCalls(): FakeCall[] {
    return this.calls.filter((c) => !c.cmd.startsWith('shell|'));
  }

  /** Delivers an event as the native side does. */
  emit(name: string, payload: unknown = null): void {
    const bridge = window.__QORVA__;
    bridge?.emit?.(name, payload);
  }

  /** Replies whose body has been neither read to its end nor cancelled. */
  openReplies(): number {
    let n = 0;
    for (const r of this.replies.values()) if (!r.done && !r.cancelled) n++;
    return n;
  }

  cancelledRids(): number[] {
    return [...this.replies.entries()].filter(([, r]) => r.cancelled).map(([rid]) => rid);
  }

  private async httpFetch(a: Record<string, unknown>) {
    const rid = this.nextRid++;
    const headers = (a.headers as HeaderList) ?? [];
    const body = (a.body as FakeHttpRequest['body']) ?? null;
    const req: FakeHttpRequest = {
      rid,
      url: String(a.url),
      method: String(a.method),
      headers,
      body,
      timeoutMs: a.timeoutMs as number | undefined,
      header(name) {
        const lower = name.toLowerCase();
        return headers.find(([k]) => k.toLowerCase() === lower)?.[1];
      },
      bodyBytes() {
        if (!body) return null;
        return 'text' in body ? new TextEncoder().encode(body.text) : base64ToBytes(body.base64);
      },
      bodyText() {
        const b = this.bodyBytes();
        return b ? new TextDecoder().decode(b) : null;
      },
      bodyJson() {
        const t = this.bodyText();
        return t === null ? null : JSON.parse(t);
      },
    };
    this.requests.push(req);
    let reply: FakeHttpReply;
    try {
      reply = await this.httpHandler(req);
    } catch (err) {
      throw typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
    }
    const status = reply.status ?? 200;
    let pieces: Uint8Array[];
    let replyHeaders: HeaderList = Array.isArray(reply.headers)
      ? reply.headers
      : Object.entries(reply.headers ?? {});
    if (reply.chunks) {
      pieces = reply.chunks.map(bytesOf);
    } else if (reply.body === undefined || reply.body === null) {
      pieces = [];
    } else if (typeof reply.body === 'string' || reply.body instanceof Uint8Array) {
      pieces = [bytesOf(reply.body)];
    } else {
      pieces = [bytesOf(JSON.stringify(reply.body))];
      if (!replyHeaders.some(([k]) => k.toLowerCase() === 'content-type')) {
        replyHeaders = [...replyHeaders, ['content-type', 'application/json; charset=utf-8']];
      }
    }
    this.replies.set(rid, { pieces, failText: reply.failAfterChunks, cancelled: false, done: false });
    return { rid, status, statusText: reply.statusText ?? STATUS_TEXT[status] ?? '', url: req.url, headers: replyHeaders };
  }

  private async httpRead(a: Record<string, unknown>) {
    const r = this.replies.get(Number(a.rid));
    if (!r) throw `unknown rid ${String(a.rid)}`;
    if (r.cancelled) throw 'aborted';
    const piece = r.pieces.shift();
    if (piece) return { done: false, base64: toBase64(piece) };
    if (r.failText) throw r.failText;
    r.done = true;
    return { done: true };
  }

  private httpCancel(a: Record<string, unknown>) {
    const r = this.replies.get(Number(a.rid));
    if (r && !r.done) r.cancelled = true;
    return null;
  }
}

/**
 * Puts a fresh fake bridge in `window.__QORVA__`, naming the program's run with `run` when given
 * (as the shell does; without it, as an older shell).
 */
export function installFakeBridge(run?: string): FakeBridge {
  resetListeners();
  const fake = new FakeBridge();
  if (run !== undefined) fake.bridge.run = run;
  window.__QORVA__ = fake.bridge;
  return fake;
}

/** Takes the bridge away: page code then meets the TypeError of a page without a shell. */
export function removeBridge(): void {
  resetListeners();
  delete window.__QORVA__;
}
