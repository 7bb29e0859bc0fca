// Constants of the service and of this build. The API base and the web view's origin are
// the deployment's: a build sets them with VITE_QORVA_API_URL and VITE_QORVA_WEBVIEW_ORIGIN.
// Without them the page talks to the local development API (dev-api/, port 3005) and
// names its own origin.

const env = import.meta.env ?? {};

export const API_URL: string = String(env.VITE_QORVA_API_URL || 'http://127.0.0.1:3005/api/v1').replace(/\/+$/, '');
export const API_ORIGIN: string = API_URL.replace(/\/api\/v\d+\/?$/, '');
/**
 * The running program's version. The native side holds the one version of the program; the page
 * takes it from there at start (`readAppVersion`), so a package of another version sends its own.
 * The constant stays only where there is no shell.
 */
export let APP_VERSION = '1.0.26';
export function setAppVersion(version: string): void {
  if (/^\d+(\.\d+){0,3}$/.test(version)) APP_VERSION = version;
}
export const APP_VARIANT = 'tamsel';
export const IS_TAMSEL_BUILD: boolean = APP_VARIANT === 'tamsel';
export const PRODUCT_NAME = 'Qorva HR';

function ownOrigin(): string {
  const fromBuild = env.VITE_QORVA_WEBVIEW_ORIGIN;
  if (fromBuild) return String(fromBuild);
  const o = typeof location !== 'undefined' ? location.origin : '';
  return o && o !== 'null' ? o : 'https://qorva.localhost';
}

export const WEBVIEW_ORIGIN: string = ownOrigin();
export const REQUEST_TIMEOUT_MS = 15_000;
export const AUTH_URLS: readonly string[] = [
  '/auth/login',
  '/auth/refresh',
  '/auth/2fa/verify',
  '/auth/first-login/reset-password',
  '/auth/forgot-password',
];
export const IP_BLOCKED_MESSAGE =
  'Your access has been blocked due to security restrictions. Please contact your administrator for assistance.';

/** Local storage keys shared by the API client and the sign-in. */
export const STORAGE = {
  accessToken: 'access_token',
  refreshToken: 'refresh_token',
  tenantId: 'tenant_id',
  agentId: 'desktop_agent_id',
} as const;

/** Shown after the Workspace field of the sign-in, and the example address of its placeholders. */
export const WORKSPACE_SUFFIX: string = String(env.VITE_QORVA_WORKSPACE_SUFFIX || '.qorva.app');
export const EXAMPLE_EMAIL = 'you@company.com';
