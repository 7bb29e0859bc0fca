import type { FakeHttpReply, FakeHttpRequest } from '../src/shell/fake';
import type { TaskRecord } from '../src/lib/taskRecord';
import { apiPath, fail, ok, type Route } from './helpers';

/**
 * A stand-in of the service's task timer: one timer per employee, a start refused while one
 * runs, a stop refused unless that task's timer runs. Each request is answered as the service
 * sees it when the request arrives; a reply held back with `hold` reaches the page only when
 * `release` lets it go, so replies can land in any order.
 */
export class OneTimerService {
  running: string | null;
  /** Every request and its status, in arrival order: "POST /tasks/11/time-entries/stop 200". */
  readonly log: string[] = [];
  private holds = new Map<string, number>();
  private waiting: { route: string; go(): void }[] = [];

  constructor(
    running: string | null = null,
    private rows: TaskRecord[] = [],
    private extra: Record<string, Route | FakeHttpReply> = {},
  ) {
    this.running = running;
  }

  /** Holds back the reply to the next request of `route` ("GET /tasks/me/active-timer"). */
  hold(route: string): void {
    this.holds.set(route, (this.holds.get(route) ?? 0) + 1);
  }

  /** Routes whose replies are held back now, in arrival order. */
  held(): string[] {
    return this.waiting.map((w) => w.route);
  }

  /** Lets the first held reply of `route` go. */
  release(route: string): void {
    const i = this.waiting.findIndex((w) => w.route === route);
    if (i < 0) throw new Error(`no reply of ${route} is held`);
    this.waiting.splice(i, 1)[0].go();
  }

  /** Requests of the log that change something (everything but the reads). */
  changes(): string[] {
    return this.log.filter((l) => !l.startsWith('GET '));
  }

  readonly handler = async (req: FakeHttpRequest): Promise<FakeHttpReply> => {
    const route = `${req.method} ${apiPath(req)}`;
    const reply = await this.answer(req, route);
    this.log.push(`${route} ${reply.status ?? 200}`);
    const holds = this.holds.get(route) ?? 0;
    if (holds > 0) {
      this.holds.set(route, holds - 1);
      await new Promise<void>((go) => this.waiting.push({ route, go }));
    }
    return reply;
  };

  private async answer(req: FakeHttpRequest, route: string): Promise<FakeHttpReply> {
    const timer = /^POST \/tasks\/([^/]+)\/time-entries\/(start|stop)$/.exec(route);
    if (timer) {
      const [, id, verb] = timer;
      if (verb === 'start') {
        if (this.running !== null) return fail(409, 'TIMER_ALREADY_RUNNING', 'Another timer is running');
        this.running = id;
        return { status: 201, body: { success: true, data: { task_id: id } } };
      }
      if (this.running !== id) return fail(400, 'NO_ACTIVE_TIMER', 'No running timer for this task');
      this.running = null;
      return ok({ task_id: id });
    }
    if (route === 'GET /tasks/me/active-timer') {
      return ok(this.running === null ? null : { task_id: this.running, started_at: new Date().toISOString(), is_project_task: false });
    }
    const extra = this.extra[route];
    if (extra) return typeof extra === 'function' ? extra(req) : extra;
    if (route === 'GET /tasks') return ok(req.url.includes('tab=my') ? this.rows : []);
    if (route === 'GET /tasks/project-tasks') return ok([]);
    const one = /^GET \/tasks\/([^/]+)$/.exec(route);
    const row = one && this.rows.find((t) => String(t.id) === one[1]);
    if (row) return ok(row);
    if (/^PATCH \/tasks\/[^/]+$/.test(route)) return ok({});
    return fail(404, 'NOT_FOUND', `no route ${route}`);
  }
}

/** Installs a fresh stand-in as the fake shell's HTTP. */
export function oneTimerService(...args: ConstructorParameters<typeof OneTimerService>): OneTimerService {
  const service = new OneTimerService(...args);
  fake.http(service.handler);
  return service;
}
