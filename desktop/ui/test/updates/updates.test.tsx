import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { downloadUrlFor, DOWNLOAD_PAGE_URL, installUpdateViaHelper } from '../../src/updates/common';
import { ForceUpdateGate, resetForceUpdateState } from '../../src/updates/ForceUpdateGate';
import { SilentUpdater, trySilentUpdate } from '../../src/updates/SilentUpdater';
import { UpdateBanner, triggerUpdateCheck } from '../../src/updates/UpdateBanner';
import { WrongAppGate } from '../../src/updates/WrongAppGate';
import { ScreenRecordingBanner } from '../../src/updates/ScreenRecordingBanner';
import { defaultDesktopConfig, useDesktopConfigStore } from '../../src/stores/desktopConfig';
import { API_ORIGIN } from '../../src/api/config';
import { useAppGateStore, useUpdateRequiredStore } from '../../src/stores/gates';
import { useWindowModeStore } from '../../src/stores/windowMode';
import { apiPath } from '../helpers';
import type { FakeHttpReply } from '../../src/shell/fake';
// Loaded up front: the page imports them on first use.
import '../../src/shell/updater';
import '../../src/shell/opener';

const windowsUA = () => vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Windows NT 10.0; Win64; x64)');
const macUA = () => vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)');
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const logs = () => fake.callsOf('append_log').map((a) => String(a.message).replace('[renderer] ', ''));
const offer = (version = '1.1.0') => fake.on('shell|updater_check', () => ({ rid: 7, version, currentVersion: '1.0.26' }));
const opened = () => fake.callsOf('shell|opener_open_url').map((a) => a.url);
let checkReply: FakeHttpReply;

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2025-03-04T10:00:00.000Z') });
  resetForceUpdateState();
  checkReply = { status: 200, body: { force_update: false } };
  fake.http((req) => (apiPath(req).endsWith('/check-update') ? checkReply : { status: 404, body: {} }));
  fake.on('shell|updater_download', () => null).on('shell|updater_install', () => null);
});

describe('download addresses', () => {
  it.each([
    ['/downloads/win', `${API_ORIGIN}/downloads/win`],
    ['downloads/win', `${API_ORIGIN}/downloads/win`],
    ['  ', DOWNLOAD_PAGE_URL],
    [null, DOWNLOAD_PAGE_URL],
    ['HTTPS://cdn.example.com/App.exe', 'HTTPS://cdn.example.com/App.exe'],
    ['http://x.example/a', 'http://x.example/a'],
  ])('%s → %s', (input, url) => {
    expect(downloadUrlFor(input)).toBe(url);
  });

  it('the download page is the flavour path of the service', () => {
    expect(DOWNLOAD_PAGE_URL).toBe(`${API_ORIGIN}/tamsel-app`);
  });
});

describe('install through the helper', () => {
  it.each([
    [() => 'installing', 'installing', null],
    [() => 'up_to_date', 'up_to_date', null],
    [() => null, 'no_helper', '[update] no privileged helper to install with'],
    [() => { throw 'an update is already being installed'; }, 'installing', null],
    [() => { throw 'access denied'; }, 'refused', '[update] the helper did not install: access denied'],
  ])('answer %#', async (answer, result, line) => {
    windowsUA();
    fake.on('install_update_silently', answer);
    expect(await installUpdateViaHelper()).toBe(result);
    if (line) expect(logs()).toContain(line);
  });

  it('outside Windows there is no helper to ask', async () => {
    expect(await installUpdateViaHelper()).toBe('no_helper');
    expect(fake.callsOf('install_update_silently')).toHaveLength(0);
  });
});

describe('silent updater', () => {
  it('leaves a version to the banner when there is no helper, and does not retry it for 6 hours', async () => {
    windowsUA();
    offer();
    fake.on('install_update_silently', () => null);
    await trySilentUpdate();
    expect(logs()).toContain('[update] 1.1.0 is left to the update banner');
    await trySilentUpdate();
    expect(fake.callsOf('install_update_silently')).toHaveLength(1);
    offer('1.2.0');
    await trySilentUpdate();
    expect(fake.callsOf('install_update_silently')).toHaveLength(2);
    vi.setSystemTime(Date.now() + 6 * 3600_000);
    await trySilentUpdate();
    expect(fake.callsOf('install_update_silently')).toHaveLength(3);
  });

  it('runs 60 s after mount and then every 15 minutes, on Windows only', async () => {
    windowsUA();
    render(<SilentUpdater />);
    await advance(59_000);
    expect(fake.callsOf('shell|updater_check')).toHaveLength(0);
    await advance(1_000);
    expect(fake.callsOf('shell|updater_check')).toHaveLength(1);
    await advance(15 * 60_000);
    expect(fake.callsOf('shell|updater_check')).toHaveLength(2);
  });

  it('does nothing elsewhere', async () => {
    render(<SilentUpdater />);
    await advance(60 * 60_000);
    expect(fake.callsOf('shell|updater_check')).toHaveLength(0);
  });
});

describe('update-required gate', () => {
  it('follows the server check every 30 minutes, with the versions and notes', async () => {
    checkReply = { status: 200, body: { force_update: true, latest_version: '2.0.0', notes: 'Faster\nSafer', download_url: '/dl/x' } };
    render(<ForceUpdateGate />);
    await advance(0);
    const req = fake.requests.find((r) => apiPath(r).endsWith('/check-update'))!;
    expect(apiPath(req)).toBe('/tamsel-app/check-update');
    expect(new URL(req.url).searchParams.get('version')).toBe('1.0.26');
    expect(new URL(req.url).searchParams.get('target')).toBe('linux');
    expect(screen.getByText('Update Required')).toBeTruthy();
    expect(screen.getByText('A new version of Qorva HR is required to continue. Please update to keep using the app.')).toBeTruthy();
    expect(screen.getByText('v1.0.26')).toBeTruthy();
    expect(screen.getByText('v2.0.0')).toBeTruthy();
    expect(screen.getByText(/Faster/).textContent).toBe('Faster\nSafer');
    expect(useWindowModeStore.getState().locks).toContain('force-update');

    checkReply = { status: 500, body: {} };
    await advance(30 * 60_000);
    expect(screen.queryByText('Update Required')).not.toBeNull();
    checkReply = { status: 200, body: { latest_version: '2.0.0' } };
    await advance(30 * 60_000);
    expect(screen.queryByText('Update Required')).toBeNull();
    expect(useWindowModeStore.getState().locks).not.toContain('force-update');
  });

  it('a refused clock-in holds the gate whatever the server check says', async () => {
    useUpdateRequiredStore.getState().setRequired({ minVersion: '1.5.0', currentVersion: '1.0.26', message: '' });
    render(<ForceUpdateGate />);
    await advance(30 * 60_000);
    expect(screen.getByText('This version is no longer supported. Update to 1.5.0 or later to clock in.')).toBeTruthy();
    expect(screen.getByText('v1.5.0')).toBeTruthy();
  });

  it.each([
    { name: 'the helper refuses', helper: () => { throw 'denied'; }, update: false, busy: false, error: 'The update could not be installed right now. Please try again in a few minutes.', open: false },
    { name: 'the helper is already installing', helper: () => { throw 'already being installed'; }, update: false, busy: true, error: null, open: false },
    { name: 'no helper and nothing from the updater', helper: () => null, update: false, busy: false, error: null, open: true },
    { name: 'the updater installation fails', helper: () => null, update: true, busy: false, error: 'Update failed. Please download the latest version manually.', open: false },
  ])('Update Now when $name', async ({ helper, update, busy, error, open }) => {
    windowsUA();
    checkReply = { status: 200, body: { force_update: true, download_url: 'https://dl.example/app.exe' } };
    fake.on('install_update_silently', helper);
    if (update) {
      offer();
      fake.on('shell|updater_download', () => { throw 'signature mismatch'; });
    }
    render(<ForceUpdateGate />);
    await advance(0);
    fireEvent.click(screen.getByRole('button'));
    await advance(0);
    expect(screen.queryByText('Installing…') !== null).toBe(busy);
    if (error) expect(screen.getByText(error)).toBeTruthy();
    expect(opened()).toEqual(open ? ['https://dl.example/app.exe'] : []);
  });

  it('on macOS the button opens the download page', async () => {
    macUA();
    checkReply = { status: 200, body: { force_update: true } };
    render(<ForceUpdateGate />);
    await advance(0);
    fireEvent.click(screen.getByText('Download Update'));
    await advance(0);
    expect(opened()).toEqual([DOWNLOAD_PAGE_URL]);
    expect(fake.callsOf('install_update_silently')).toHaveLength(0);
  });

  it('a helper installation then the updater and a restart', async () => {
    windowsUA();
    checkReply = { status: 200, body: { force_update: true } };
    fake.on('install_update_silently', () => null);
    offer();
    render(<ForceUpdateGate />);
    await advance(0);
    fireEvent.click(screen.getByText('Update Now'));
    await advance(0);
    expect(fake.callsOf('shell|updater_install')).toEqual([{ rid: 7 }]);
    expect(fake.callsOf('restart_app')).toHaveLength(1);
  });
});

describe('wrong-application gate', () => {
  it('names both apps and opens the download address', async () => {
    useAppGateStore.getState().setBlocked({ details: { requiredAppName: 'Qorva Desk', callerAppName: 'Qorva HR', downloadUrl: 'https://dl.example/desk' } });
    render(<WrongAppGate />);
    expect(screen.getByText("This build can't be used with your workspace. Install Qorva Desk to continue.")).toBeTruthy();
    expect(screen.getByText('Installed: Qorva HR · Required: Qorva Desk')).toBeTruthy();
    expect(useWindowModeStore.getState().locks).toContain('wrong-app');
    fireEvent.click(screen.getByText('Download Qorva Desk'));
    await advance(0);
    expect(opened()).toEqual(['https://dl.example/desk']);
  });

  it('without a download address it says whom to ask', async () => {
    useAppGateStore.getState().setBlocked({ message: 'Use the other app' });
    render(<WrongAppGate />);
    expect(screen.getByText('Use the other app')).toBeTruthy();
    fireEvent.click(screen.getByText('Download the correct app'));
    await advance(0);
    expect(screen.getByText('Ask your HR administrator for the correct download link.')).toBeTruthy();
  });
});

describe('update banner', () => {
  it('checks at mount once a day; a manual check with nothing new shows the note for 3 s', async () => {
    render(<UpdateBanner />);
    await advance(0);
    expect(fake.callsOf('shell|updater_check')).toHaveLength(1);
    expect(screen.queryByText("You're on the latest version")).toBeNull();
    act(() => triggerUpdateCheck());
    await advance(0);
    expect(screen.queryByText("You're on the latest version")).not.toBeNull();
    await advance(3_000);
    expect(screen.queryByText("You're on the latest version")).toBeNull();
  });

  it('a recent check is not repeated at mount', async () => {
    localStorage.setItem('lastUpdateCheck', String(Date.now() - 3600_000));
    render(<UpdateBanner />);
    await advance(0);
    expect(fake.callsOf('shell|updater_check')).toHaveLength(0);
  });

  it('a check that completes after the banner is gone is still recorded', async () => {
    let answer: (() => void) | null = null;
    fake.on('shell|updater_check', () => new Promise((resolve) => {
      answer = () => resolve(null);
    }));
    const view = render(<UpdateBanner />);
    await advance(0);
    view.unmount();
    await act(async () => answer?.());
    expect(localStorage.getItem('lastUpdateCheck')).toBe(String(Date.now()));
    render(<UpdateBanner />);
    await advance(0);
    expect(fake.callsOf('shell|updater_check')).toHaveLength(1);
  });

  it('offers the update; a helper refusal says to try again, a missing helper installs and restarts', async () => {
    windowsUA();
    offer();
    let helper: () => unknown = () => { throw 'denied'; };
    fake.on('install_update_silently', () => helper());
    render(<UpdateBanner />);
    await advance(0);
    expect(screen.getByText('Update Available')).toBeTruthy();
    expect(screen.getByText('v1.1.0')).toBeTruthy();
    fireEvent.click(screen.getByText('Update Now'));
    await advance(0);
    expect(screen.getByText("Couldn't install — try again in a few minutes")).toBeTruthy();
    helper = () => 'up_to_date';
    fireEvent.click(screen.getByText('Update Now'));
    await advance(0);
    expect(fake.callsOf('shell|updater_install')).toHaveLength(1);
    expect(fake.callsOf('restart_app')).toHaveLength(1);
  });

  it('the close button hides it until a check finds an update again', async () => {
    offer();
    render(<UpdateBanner />);
    await advance(0);
    fireEvent.click(screen.getByLabelText('Close'));
    expect(screen.queryByText('Update Available')).toBeNull();
    act(() => triggerUpdateCheck());
    await advance(0);
    expect(screen.queryByText('Update Available')).not.toBeNull();
  });
});

// The shell's updater as its facility behaves: one id per release, its package downloaded once,
// one installation at a time (a second ask refused as one in progress) whose administrator's
// answer waits until the test gives it; the native silent run stands aside while it installs and
// otherwise finds no helper.
function shellUpdater() {
  let installing = false;
  let answer: ((approved: boolean) => void) | null = null;
  fake.on('shell|updater_check', () => ({ rid: 7, version: '1.1.0', currentVersion: '1.0.26' }));
  fake.on('shell|updater_install', () => {
    if (installing) throw 'updater_install: an update is already being installed';
    installing = true;
    return new Promise((resolve, reject) => {
      answer = (approved) => {
        installing = false;
        if (approved) resolve(null);
        else reject("updater_install: the administrator's authentication was cancelled or refused (pkexec exit code 126)");
      };
    });
  });
  fake.on('install_update_silently', () => {
    if (installing) throw 'an update is already being installed';
    return 'unavailable';
  });
  return {
    consent: (approved: boolean) => act(async () => answer?.(approved)),
    asked: () => ({ downloads: fake.callsOf('shell|updater_download').length, installs: fake.callsOf('shell|updater_install').length }),
  };
}
const updateButtons = () => screen.getAllByRole('button').filter((b) => /^(Update Now|Installing)/.test(b.textContent ?? ''));
const failureLines = () =>
  ["Couldn't install — try again in a few minutes", 'Update failed. Please download the latest version manually.',
    'The update could not be installed right now. Please try again in a few minutes.'].filter((t) => screen.queryByText(t));

describe('one installation in flight across the entry points', () => {
  it.each([
    ['on Linux', () => {}],
    ['on Windows without a reachable helper', windowsUA],
  ])("the banner's Update Now, then the gate raised by a refused clock-in (%s)", async (_name, platform) => {
    platform();
    const shell = shellUpdater();
    render(<UpdateBanner />);
    render(<ForceUpdateGate />);
    await advance(0);
    fireEvent.click(screen.getByText('Update Now'));
    await advance(0);
    act(() => useUpdateRequiredStore.getState().setRequired({ minVersion: '1.1.0', currentVersion: '1.0.26', message: '' }));
    await advance(0);
    const [banner, gate] = updateButtons();
    expect([banner.textContent, banner.hasAttribute('disabled'), gate.textContent, gate.hasAttribute('disabled')])
      .toEqual(['Installing...', true, 'Installing…', true]);
    fireEvent.click(gate);
    await advance(0);
    expect(shell.asked()).toEqual({ downloads: 1, installs: 1 });
    expect(failureLines()).toEqual([]);

    // Dismissed at the prompt: both may be pressed again, and the gate's press installs anew.
    await shell.consent(false);
    await advance(0);
    expect(updateButtons().map((b) => b.textContent)).toEqual(['Update Now', 'Update Now']);
    fireEvent.click(updateButtons()[1]);
    await advance(0);
    expect(updateButtons().map((b) => b.textContent)).toEqual(['Installing...', 'Installing…']);
    await shell.consent(true);
    await advance(0);
    expect(shell.asked().installs).toBe(2);
    expect(fake.callsOf('restart_app')).toHaveLength(1);
  });

  it("Home's Update Now, a clock-in, then Profile's check and Update Now; the silent run stands aside", async () => {
    windowsUA();
    const shell = shellUpdater();
    const home = render(<UpdateBanner />);
    render(<SilentUpdater />);
    await advance(0);
    fireEvent.click(screen.getByText('Update Now'));
    await advance(0);
    home.unmount(); // the clock-in replaces the home screen with the tabs
    render(<UpdateBanner />);
    act(() => triggerUpdateCheck()); // the profile's "Check for updates"
    await advance(0);
    expect(screen.getByText('v1.1.0')).toBeTruthy();
    const [profile] = updateButtons();
    expect([profile.textContent, profile.hasAttribute('disabled')]).toEqual(['Installing...', true]);
    fireEvent.click(profile);
    await advance(60_000); // a silent run comes due
    expect(fake.callsOf('install_update_silently')).toHaveLength(1); // Home's press alone
    expect(localStorage.getItem('silentUpdateAttempt')).toBeNull();
    expect(shell.asked()).toEqual({ downloads: 1, installs: 1 });
    expect(failureLines()).toEqual([]);

    await shell.consent(true);
    await advance(0);
    expect(fake.callsOf('restart_app')).toHaveLength(1);
  });
});

describe('screen-recording banner', () => {
  it('on macOS with screenshots on, prompts once and offers the permission steps while it is missing', async () => {
    macUA();
    useDesktopConfigStore.setState({ config: { ...defaultDesktopConfig(), screenshot: { enabled: true, intervalSeconds: 300 } } });
    fake.on('has_screen_recording_permission', () => false);
    render(<ScreenRecordingBanner />);
    await advance(0);
    expect(screen.getByText('Screen Recording permission needed')).toBeTruthy();
    expect(fake.callsOf('has_screen_recording_permission')).toEqual([{ prompt: false }, { prompt: true }, { prompt: false }]);
    fireEvent.click(screen.getByText('Restart App'));
    await advance(0);
    expect(fake.callsOf('restart_app')).toHaveLength(1);
  });

  it('shows nothing outside macOS', async () => {
    fake.on('has_screen_recording_permission', () => false);
    render(<ScreenRecordingBanner />);
    await advance(0);
    expect(screen.queryByText('Screen Recording permission needed')).toBeNull();
    expect(fake.callsOf('has_screen_recording_permission')).toEqual([]);
  });
});
