import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ProfileTab } from '../../src/profile/ProfileTab';
import { useAuthStore } from '../../src/stores/auth';

const flush = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});

describe('profile tab', () => {
  it('switches launch at login on the first time, then follows the switch', async () => {
    let enabled = false;
    fake.on('shell|autostart_is_enabled', () => enabled);
    fake.on('shell|autostart_enable', () => ((enabled = true), null));
    fake.on('shell|autostart_disable', () => ((enabled = false), null));
    useAuthStore.setState({ user: { firstName: 'Hana', lastName: 'Admin', roleNames: ['IT Admin'] } });
    render(<ProfileTab onOpenDevices={() => {}} />);
    await flush();
    const sw = await screen.findByRole('switch', { name: 'Launch at startup' });
    expect([sw.getAttribute('aria-checked'), enabled, localStorage.getItem('autostart_initialized')]).toEqual(['true', true, '1']);
    fireEvent.click(sw);
    await flush();
    expect([sw.getAttribute('aria-checked'), enabled]).toEqual(['false', false]);
    expect(screen.getByText('Hana Admin')).toBeTruthy();
    expect(screen.getByText('Biometric configuration')).toBeTruthy();
  });

  it('hides the switch while the state is unknown, and a failed change keeps the shown state', async () => {
    fake.on('shell|autostart_is_enabled', () => {
      throw 'shell|autostart_is_enabled not allowed';
    });
    const first = render(<ProfileTab onOpenDevices={() => {}} />);
    await waitFor(() => expect(fake.callsOf('shell|autostart_is_enabled')).toHaveLength(1));
    await flush();
    expect(screen.queryByRole('switch')).toBeNull();
    expect(localStorage.getItem('autostart_initialized')).toBeNull();
    first.unmount();

    localStorage.setItem('autostart_initialized', '1');
    fake.on('shell|autostart_is_enabled', () => false);
    fake.on('shell|autostart_enable', () => {
      throw 'denied';
    });
    render(<ProfileTab onOpenDevices={() => {}} />);
    await flush();
    const sw = await screen.findByRole('switch', { name: 'Launch at startup' });
    expect(sw.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(sw);
    await flush();
    expect(sw.getAttribute('aria-checked')).toBe('false');
    expect(fake.callsOf('shell|autostart_enable')).toHaveLength(1);
  });
});
