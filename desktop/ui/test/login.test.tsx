import { describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { LoginScreen } from '../src/auth/LoginScreen';
import { AppRoot, UNREACHABLE_TEXT } from '../src/app/AppRoot';
import { useAuthStore } from '../src/stores/auth';
import { fetchInactivityPolicy } from '../src/stores/inactivity';
import { IP_BLOCKED_MESSAGE } from '../src/api/config';
import { apiPath, fail, ok, serve, signedIn, jwt } from './helpers';

const user = { id: 'u1', firstName: 'Dana' };
const type = (label: RegExp | string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

function signInWith(workspace: string, id: string, password: string) {
  type('Workspace', workspace);
  type('Email / Mobile / Employee ID', id);
  type('Password', password);
  fireEvent.click(screen.getByRole('button', { name: /sign in/i }));
}

describe('sign-in screen', () => {
  it('prefills the workspace and the remembered identifier', () => {
    localStorage.setItem('tenant_id', 'demo');
    localStorage.setItem('remembered_email', 'demo@qorva.test');
    localStorage.setItem('remember_me', '1');
    render(<LoginScreen />);
    expect(screen.getByLabelText('Workspace')).toHaveProperty('value', 'demo');
    expect(screen.getByLabelText('Email / Mobile / Employee ID')).toHaveProperty('value', 'demo@qorva.test');
    expect(screen.getByRole('checkbox', { name: 'Remember me' })).toHaveProperty('checked', true);
  });

  it('shows the joined detail messages of a refused sign-in', async () => {
    fake.http(serve({ 'POST /auth/login': fail(400, 'VALIDATION_ERROR', 'Invalid', [{ field: 'identifier', message: 'Identifier is required' }, { field: 'password', message: 'Password is required' }]) }));
    render(<LoginScreen />);
    signInWith('demo', 'x', 'y');
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'Identifier is required, Password is required');
  });

  it('goes through two-factor and then the new password', async () => {
    fake.http(serve({
      'POST /auth/login': ok({ requiresTwoFactor: true, tempToken: 't1' }),
      'POST /auth/2fa/verify': (req) => ((req.bodyJson() as { code: string }).code === '123456' ? ok({ requiresPasswordReset: true, tempToken: 't2' }) : fail(401, 'INVALID_2FA_CODE', 'Invalid verification code')),
      'POST /auth/first-login/reset-password': ok({ accessToken: 'a.b.c', refreshToken: 'r' }),
      'GET /auth/me': ok(user),
    }));
    render(<LoginScreen />);
    signInWith('demo', 'twofa-firstlogin@qorva.test', 'welcome123');
    expect(await screen.findByText('Two-factor verification')).toBeTruthy();
    const verify = screen.getByRole('button', { name: 'Verify' });
    type('Code', '12a34');
    expect(screen.getByLabelText('Code')).toHaveProperty('value', '1234');
    expect(verify).toHaveProperty('disabled', true);
    type('Code', '123456');
    fireEvent.click(verify);
    expect(await screen.findByText('Set a new password')).toBeTruthy();
    type('New password', 'short');
    type('Confirm new password', 'short');
    fireEvent.submit(screen.getByRole('form', { name: 'Set a new password' }));
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'Password must be at least 8 characters');
    type('New password', 'longer-pass');
    type('Confirm new password', 'longer-pass2');
    fireEvent.click(screen.getByRole('button', { name: 'Set password & continue' }));
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'Passwords do not match');
    type('Confirm new password', 'longer-pass');
    fireEvent.click(screen.getByRole('button', { name: 'Set password & continue' }));
    await waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(true));
    expect(fake.requests.find((r) => apiPath(r) === '/auth/first-login/reset-password')!.bodyJson()).toEqual({ tempToken: 't2', newPassword: 'longer-pass' });
  });

  it('forgot password needs a workspace, sends it as the tenant, and confirms', async () => {
    fake.http(serve({ 'POST /auth/forgot-password': ok({ sent: true }) }));
    render(<LoginScreen />);
    type('Email / Mobile / Employee ID', 'dana@qorva.test');
    fireEvent.click(screen.getByRole('button', { name: 'Forgot password?' }));
    expect(screen.getByLabelText('Email')).toHaveProperty('value', 'dana@qorva.test');
    fireEvent.click(screen.getByRole('button', { name: 'Send reset link' }));
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'Please enter your Workspace first.');
    expect(fake.requests).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Back to sign in' }));
    type('Workspace', 'acme');
    fireEvent.click(screen.getByRole('button', { name: 'Forgot password?' }));
    fireEvent.click(screen.getByRole('button', { name: 'Send reset link' }));
    expect(await screen.findByText(/A password reset link has been sent to your email/)).toBeTruthy();
    expect(fake.requests[0].header('x-tenant-id')).toBe('acme');
  });

  it('shows why the session ended once', async () => {
    useAuthStore.setState({ sessionEndedReason: IP_BLOCKED_MESSAGE, isLoading: false });
    render(<LoginScreen />);
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', IP_BLOCKED_MESSAGE);
    expect(useAuthStore.getState().sessionEndedReason).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Forgot password?' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('start-up without the service', () => {
  it('says the service cannot be reached and keeps the session instead of showing the sign-in', async () => {
    signedIn();
    localStorage.setItem('remember_me', '1');
    fake.http(() => {
      throw 'Could not connect to server';
    });
    render(<AppRoot />);
    expect(await screen.findByText(UNREACHABLE_TEXT)).toBeTruthy();
    expect(screen.queryByLabelText('Workspace')).toBeNull();
    expect(localStorage.getItem('access_token')).not.toBeNull();
  });
});

describe("the start-up screen's Sign Out", () => {
  it("ends the stored session and keeps the computer's and the other employees' data", async () => {
    vi.useFakeTimers({ now: Date.parse('2025-03-04T10:00:00.000Z') });
    signedIn();
    localStorage.setItem('remember_me', '1');
    localStorage.setItem('update_restart', JSON.stringify({ version: '1.1.0', at: Date.now() }));
    localStorage.setItem('session_run', '5d0c1b7e9a4f43e2b8a61f0c27d9e354');
    localStorage.setItem('idle_clock_out_at', String(Date.now() - 60_000));
    localStorage.setItem('auto_stopped_task_id', 'project:4');
    const kept: Record<string, string> = {
      held_for_employee: JSON.stringify({
        'demo:B': {
          periods: [{ startedAt: '2025-03-04T08:00:00.000Z', endedAt: '2025-03-04T08:20:00.000Z' }],
          appUsage: [{ startedAt: '2025-03-04T08:00:00.000Z', durationSeconds: 600, appName: 'Editor' }],
        },
      }),
      pending_screenshot_confirms: JSON.stringify([{ key: 'B-1', capturedAt: '2025-03-04T08:05:00.000Z', activeApp: null, activeWindowTitle: null, owner: 'demo:B' }]),
      autostart_initialized: '1',
      desktop_agent_id: '6c1f8e0a-2b7d-4e4f-9a51-0d3c5b7e9f12',
      lastUpdateCheck: String(Date.now() - 3_600_000),
      silentUpdateAttempt: JSON.stringify({ version: '1.1.0', at: Date.now() - 3_600_000 }),
      tenant_id: 'demo',
      remember_me: '1',
    };
    for (const [key, value] of Object.entries(kept)) localStorage.setItem(key, value);
    fake.http(() => {
      throw 'Could not connect to server';
    });
    render(<AppRoot />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByRole('button', { name: 'Sign Out' }));

    for (const key of ['access_token', 'refresh_token', 'update_restart', 'session_run', 'idle_clock_out_at', 'auto_stopped_task_id']) {
      expect(localStorage.getItem(key), key).toBeNull();
    }
    expect(sessionStorage.getItem('session_active')).toBeNull();
    for (const [key, value] of Object.entries(kept)) expect(localStorage.getItem(key), key).toBe(value);

    // The page starts again: the sign-in screen, and nothing is asked of the service.
    cleanup();
    useAuthStore.setState({ isLoading: true, isAuthenticated: false, user: null });
    const asked = fake.requests.length;
    render(<AppRoot />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByLabelText('Workspace')).toBeTruthy();
    expect(fake.requests.length).toBe(asked);

    // The other employee's next session sends the breaks held for them.
    const periods: unknown[] = [];
    fake.http(serve({
      'GET /auth/me': ok({ id: 'B', employee: { id: 'e-B' } }),
      'GET /desktop-inactivity/me/policy': ok({ inactivity: { enabled: true } }),
      'POST /desktop-inactivity/me/periods': (req) => {
        periods.push(...(req.bodyJson() as { periods: unknown[] }).periods);
        return ok({ trackingEnabled: true });
      },
    }));
    await act(() => useAuthStore.getState().finishSignIn({ accessToken: jwt(3600, { sub: 'B' }), refreshToken: 'r-B' }));
    await act(() => fetchInactivityPolicy()); // the signed-in layout's read
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(periods).toEqual([{ startedAt: '2025-03-04T08:00:00.000Z', endedAt: '2025-03-04T08:20:00.000Z' }]);
  });
});
