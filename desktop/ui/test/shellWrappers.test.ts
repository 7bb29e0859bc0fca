import { describe, expect, it } from 'vitest';
import { check } from '../src/shell/updater';
import * as autostart from '../src/shell/autostart';
import { openUrl } from '../src/shell/opener';

describe('updater wrapper', () => {
  it('gives null when the channel has nothing newer', async () => {
    expect(await check()).toBeNull();
  });

  it("downloads with progress of its own release only, then installs", async () => {
    fake.on('shell|updater_check', () => ({ rid: 7, version: '1.0.27', currentVersion: '1.0.26', date: '2025-03-04', body: 'Fixes' }));
    fake.on('shell|updater_download', () => {
      fake.emit('shell://updater-progress', { rid: 7, chunkLength: 100, contentLength: 300 });
      fake.emit('shell://updater-progress', { rid: 8, chunkLength: 999, contentLength: 999 });
      fake.emit('shell://updater-progress', { rid: 7, chunkLength: 200 });
      return null;
    });
    fake.on('shell|updater_install', () => {
      throw 'installing is not supported yet';
    });
    const update = (await check())!;
    expect(update).toMatchObject({ version: '1.0.27', currentVersion: '1.0.26', date: '2025-03-04', body: 'Fixes' });
    const progress: unknown[] = [];
    await expect(update.downloadAndInstall((p) => progress.push(p))).rejects.toBe('installing is not supported yet');
    expect(progress).toEqual([{ chunkLength: 100, contentLength: 300 }, { chunkLength: 200, contentLength: null }]);
    expect(fake.callsOf('shell|updater_download')).toEqual([{ rid: 7 }]);
    expect(fake.callsOf('shell|updater_install')).toEqual([{ rid: 7 }]);
  });
});

describe('start at login and opener wrappers', () => {
  it('name the shell facilities', async () => {
    await autostart.enable();
    await autostart.disable();
    expect(await autostart.isEnabled()).toBe(false);
    await openUrl('https://qorva.app/');
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      'shell|autostart_enable', 'shell|autostart_disable', 'shell|autostart_is_enabled', 'shell|opener_open_url',
    ]);
  });
});
