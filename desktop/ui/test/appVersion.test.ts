import { beforeEach, describe, expect, it } from 'vitest';
import apiClient from '../src/api/client';
import { setAppVersion } from '../src/api/config';
import { readAppVersion } from '../src/app/appVersion';
import { ok, serve } from './helpers';

describe('the version the page names', () => {
  beforeEach(() => setAppVersion('1.0.26'));

  // A package of another version has the same page: the version must come from the native side.
  it.each([
    ['1.0.27', '1.0.27'],
    ['', '1.0.26'],
    ['1.0.27<script>', '1.0.26'],
  ])('native version %j is sent as %s', async (native, sent) => {
    fake.on('shell|app_version', () => native);
    await readAppVersion();
    fake.http(serve({ 'GET /auth/me': ok({ id: 1 }) }));
    await apiClient.get('/auth/me');
    expect(fake.requests[0].header('x-app-version')).toBe(sent);
  });

  it('keeps the build constant when the shell has no answer', async () => {
    fake.on('shell|app_version', () => {
      throw new Error('not allowed');
    });
    await readAppVersion();
    fake.http(serve({ 'GET /auth/me': ok({ id: 1 }) }));
    await apiClient.get('/auth/me');
    expect(fake.requests[0].header('x-app-version')).toBe('1.0.26');
  });
});
