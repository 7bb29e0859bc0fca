import { describe, expect, it } from 'vitest';
import { invokeQuiet, isMissingCommandError, rendererLog, safeInvoke } from '../src/lib/log';
import { openExternal } from '../src/lib/openExternal';
import { FAKE_AGENT_ID, removeBridge } from '../src/shell/fake';
import { flush } from './helpers';
import { useAppGateStore, useHelperGateStore } from '../src/stores/gates';

describe('renderer log', () => {
  it('writes through append_log with the renderer prefix', async () => {
    rendererLog('warn', 'hello');
    await flush();
    expect(fake.callsOf('append_log')).toEqual([{ level: 'warn', message: '[renderer] hello' }]);
    expect(console.warn).toHaveBeenCalledWith('[renderer] hello');
  });

  it('stops calling append_log after the first missing-command failure', async () => {
    fake.remove('append_log');
    rendererLog('info', 'one');
    await flush();
    rendererLog('error', 'two');
    rendererLog('info', 'three');
    await flush();
    expect(fake.callsOf('append_log')).toHaveLength(1);
    expect(console.error).toHaveBeenCalledWith('[renderer] two');
  });

  it('goes on after another kind of failure', async () => {
    fake.on('append_log', () => {
      throw 'disk full';
    });
    rendererLog('info', 'one');
    await flush();
    rendererLog('info', 'two');
    await flush();
    expect(fake.callsOf('append_log')).toHaveLength(2);
  });

  it('stops without a bridge and never throws', async () => {
    removeBridge();
    expect(() => rendererLog('info', 'x')).not.toThrow();
    await flush();
  });

  it.each<[unknown, boolean]>([
    ['command foo NOT FOUND', true],
    [new Error('Unknown command: foo'), true],
    ['shell|window_set_decorations not allowed by the access-control list', true],
    ['Request timed out after 15000ms', false],
    [{ toString: () => 'thing not found' }, true],
    [42, false],
  ])('isMissingCommandError(%s) = %s', (err, out) => expect(isMissingCommandError(err)).toBe(out));

  it('the guarded invocations swallow failures', async () => {
    fake.on('get_idle_time', () => {
      throw 'boom';
    });
    expect(await safeInvoke('get_idle_time')).toBeNull();
    expect(await invokeQuiet('get_idle_time')).toBeUndefined();
    expect(await safeInvoke('get_agent_id')).toBe(FAKE_AGENT_ID);
  });
});

describe('opening external addresses', () => {
  it.each(['https://qorva.app/download', 'http://example.test/', 'mailto:hr@example.test', 'tel:+15550100001'])('opens %s with the opener', async (url) => {
    expect(await openExternal(url)).toBe(true);
    expect(fake.callsOf('shell|opener_open_url')).toEqual([{ url }]);
    expect(fake.callsOf('open_external_url')).toEqual([]);
  });

  it.each(['file:///etc/passwd', 'javascript:alert(1)', 'x-apple.systempreferences:security', 'not a url'])('refuses %s without asking anyone', async (url) => {
    expect(await openExternal(url)).toBe(false);
    expect(fake.calls).toEqual([]);
  });

  it('does not fall back when the opener refused the address', async () => {
    fake.on('shell|opener_open_url', () => {
      throw 'opener: url not allowed';
    });
    expect(await openExternal('https://elsewhere.test/')).toBe(false);
    expect(fake.callsOf('open_external_url')).toEqual([]);
  });

  it('falls back to the native command when the opener is missing', async () => {
    fake.remove('shell|opener_open_url');
    expect(await openExternal('https://qorva.app/')).toBe(true);
    expect(fake.callsOf('open_external_url')).toEqual([{ url: 'https://qorva.app/' }]);
  });

  it('answers false when the fallback fails too', async () => {
    fake.remove('shell|opener_open_url');
    fake.on('open_external_url', () => {
      throw 'no handler for addresses';
    });
    expect(await openExternal('https://qorva.app/')).toBe(false);
  });
});

describe('small gates', () => {
  it('the first wrong-application refusal wins', () => {
    const gate = useAppGateStore.getState();
    gate.setBlocked({ details: { requiredAppName: 'Qorva HR' }, message: 'first' });
    gate.setBlocked({ details: { requiredAppName: 'Other' }, message: 'second' });
    expect(useAppGateStore.getState()).toMatchObject({ blocked: true, message: 'first', details: { requiredAppName: 'Qorva HR' } });
  });

  it('off macOS the helper check answers true without asking the native side', async () => {
    expect(await useHelperGateStore.getState().checkHelper()).toBe(true);
    expect(useHelperGateStore.getState().available).toBe(true);
    expect(fake.callsOf('privileged_helper_status')).toEqual([]);
  });
});
