import { describe, expect, it, vi } from 'vitest';
import {
  beginClockAction,
  bumpClockGeneration,
  clearAutoClockOut,
  clockActionInFlight,
  clockGeneration,
  endClockAction,
  markAutoClockOut,
  readIdleState,
  readIdleTime,
  realTaskId,
  rendererKeepAlive,
  setSessionForeign,
  useIdleStore,
  bringAppToFront,
} from '../src/stores/idle';
import { useWindowModeStore } from '../src/stores/windowMode';
import { removeBridge } from '../src/shell/fake';
import { fail, ok, serve, signedIn } from './helpers';

describe('reading the native idle state', () => {
  it('takes get_idle_state as the native side answers it', async () => {
    fake.on('get_idle_state', () => ({ idleSeconds: 42, hookState: 'repairing', genuineSeen: false }));
    expect(await readIdleState()).toEqual({ idleSeconds: 42, hookState: 'repairing', genuineSeen: false });
  });

  it('fills in a hook state or genuine flag of the wrong type', async () => {
    fake.on('get_idle_state', () => ({ idleSeconds: -3, hookState: 7, genuineSeen: 'yes' }));
    expect(await readIdleState()).toEqual({ idleSeconds: 0, hookState: 'healthy', genuineSeen: true });
  });

  it('a missing get_idle_state falls back to get_idle_time for good', async () => {
    fake.remove('get_idle_state');
    fake.on('get_idle_time', () => 17);
    expect(await readIdleState()).toEqual({ idleSeconds: 17, hookState: 'healthy', genuineSeen: true });
    fake.on('get_idle_state', () => ({ idleSeconds: 1, hookState: 'failed', genuineSeen: false }));
    expect(await readIdleState()).toEqual({ idleSeconds: 17, hookState: 'healthy', genuineSeen: true });
    expect(fake.callsOf('get_idle_state')).toHaveLength(1);
    expect(fake.callsOf('get_idle_time')).toHaveLength(2);
  });

  it('another failure falls back for that read only', async () => {
    let n = 0;
    fake.on('get_idle_state', () => {
      if (n++ === 0) throw 'hooks busy';
      return { idleSeconds: 5, hookState: 'healthy', genuineSeen: true };
    });
    fake.on('get_idle_time', () => 9);
    expect((await readIdleState()).idleSeconds).toBe(9);
    expect((await readIdleState()).idleSeconds).toBe(5);
  });

  it('a reply without numeric idle seconds falls back for that read only', async () => {
    fake.on('get_idle_state', () => ({ idleSeconds: 'many' }));
    fake.on('get_idle_time', () => 'not a number');
    expect(await readIdleState()).toEqual({ idleSeconds: 0, hookState: 'healthy', genuineSeen: true });
  });

  it('without a bridge the read throws', async () => {
    removeBridge();
    await expect(readIdleState()).rejects.toBeInstanceOf(TypeError);
  });

  it('readIdleTime throws on a command error and is never below 0', async () => {
    fake.on('get_idle_time', () => -4);
    expect(await readIdleTime()).toBe(0);
    fake.on('get_idle_time', () => {
      throw 'broken';
    });
    await expect(readIdleTime()).rejects.toBe('broken');
  });
});

describe('automatic clock-in marks', () => {
  it('markAutoClockOut with a time in the future stores now', () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    markAutoClockOut('idle', 1_700_000_999_000);
    expect(localStorage.getItem('idle_clock_out_at')).toBe('1700000000000');
    expect(localStorage.getItem('last_clock_out_source')).toBe('idle');
    expect(useIdleStore.getState().idleClockOut).toBe(true);
    markAutoClockOut('lock', 1_699_999_000_000);
    expect(localStorage.getItem('idle_clock_out_at')).toBe('1699999000000');
  });

  it('clearAutoClockOut keeps the source key, empty, and disarms', () => {
    markAutoClockOut('suspend');
    clearAutoClockOut();
    expect(localStorage.getItem('last_clock_out_source')).toBe('');
    expect(localStorage.getItem('idle_clock_out_at')).toBeNull();
    expect(useIdleStore.getState().idleClockOut).toBe(false);
  });
});

describe('clock-action counter and generation', () => {
  it('counts actions and moves the generation at every step', () => {
    const g0 = clockGeneration();
    beginClockAction();
    beginClockAction();
    expect(clockActionInFlight()).toBe(true);
    endClockAction();
    endClockAction();
    endClockAction();
    expect(clockActionInFlight()).toBe(false);
    bumpClockGeneration();
    expect(clockGeneration()).toBe(g0 + 6);
    beginClockAction();
    expect(clockActionInFlight()).toBe(true);
    endClockAction();
    expect(clockActionInFlight()).toBe(false);
  });
});

describe('native pushes', () => {
  it('setSessionForeign goes silent after a missing command', async () => {
    fake.remove('set_session_foreign');
    await setSessionForeign(true);
    await setSessionForeign(false);
    expect(fake.callsOf('set_session_foreign')).toHaveLength(1);
  });

  it('setSessionForeign keeps trying after other errors', async () => {
    fake.on('set_session_foreign', () => {
      throw 'busy';
    });
    await setSessionForeign(true);
    await setSessionForeign(false);
    expect(fake.callsOf('set_session_foreign')).toEqual([{ foreign: true }, { foreign: false }]);
  });

  it('bringAppToFront asks for the full window, then raises it', async () => {
    await bringAppToFront();
    expect(useWindowModeStore.getState().pulse).toBe(1);
    expect(fake.callsOf('bring_to_front')).toHaveLength(1);
  });

  it.each([
    ['project:42', '42'],
    ['p-7', 'p-7'],
  ])('realTaskId(%s) = %s', (key, id) => expect(realTaskId(key)).toBe(id));
});

describe('the page keep-alive', () => {
  const windowsUA = () => vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Windows NT 10.0; Win64; x64)');

  it('off Windows it is sent only for a foreign session', async () => {
    signedIn();
    fake.http(serve({ 'POST /attendance/me/keep-alive': ok({ clockedIn: true, ownedElsewhere: false }) }));
    await rendererKeepAlive(false);
    expect(fake.requests).toHaveLength(0);
    await rendererKeepAlive(true);
    expect(fake.requests).toHaveLength(1);
  });

  it('logs its summary once per change, failures every time, and waits between attempts', async () => {
    windowsUA();
    vi.useFakeTimers({ now: 1_700_000_000_000, toFake: ['Date'] });
    signedIn();
    fake.on('get_idle_state', () => ({ idleSeconds: 12.6, hookState: 'healthy', genuineSeen: true }));
    let fails = false;
    fake.http(serve({
      'POST /attendance/me/keep-alive': () => (fails ? fail(500, 'SERVER_ERROR', 'down') : ok({ clockedIn: true, ownedElsewhere: false })),
    }));
    const lines = () => fake.callsOf('append_log').map((a) => a.message);
    await rendererKeepAlive(false);
    expect(fake.requests[0].bodyJson()).toEqual({ idleSeconds: 13 });
    vi.setSystemTime(Date.now() + 120_000);
    await rendererKeepAlive(false);
    expect(fake.requests).toHaveLength(1);
    vi.setSystemTime(Date.now() + 121_000);
    await rendererKeepAlive(false);
    expect(fake.requests).toHaveLength(2);
    fails = true;
    vi.setSystemTime(Date.now() + 241_000);
    await rendererKeepAlive(false);
    vi.setSystemTime(Date.now() + 61_000);
    await rendererKeepAlive(false);
    expect(lines()).toEqual([
      '[renderer] renderer keep-alive ok clockedIn=true ownedElsewhere=false (idle=13s foreign=false)',
      '[renderer] renderer keep-alive failed (status=500 message=down)',
      '[renderer] renderer keep-alive failed (status=500 message=down)',
    ]);
  });

  it('sends an empty body when no genuine input was seen', async () => {
    windowsUA();
    signedIn();
    fake.on('get_idle_state', () => ({ idleSeconds: 50, hookState: 'failed', genuineSeen: false }));
    fake.http(serve({ 'POST /attendance/me/keep-alive': ok({ clockedIn: false }) }));
    await rendererKeepAlive(false);
    expect(fake.requests[0].bodyJson()).toEqual({});
  });
});
