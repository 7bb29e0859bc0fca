// Sign-in routes: password sign-in (with the two-factor and first-login branches), the two-factor
// code, the first-login password, token refresh, the reset-mail request, and the signed-in user.
import { ApiError, ok, validationError } from './http.js';
import { findAccount, userJson, noDesktopMessage, isoAt } from './state.js';
import { issueTokens, issueTempToken, tempTokenAccount, consumeTempToken, rotateRefreshToken } from './tokens.js';

const nonEmpty = (v) => typeof v === 'string' && v.trim() !== '';

function workspaceOf(state, headers) {
  const tenant = headers['x-tenant-id'];
  if (!tenant) throw new ApiError(400, 'TENANT_REQUIRED', 'Workspace is required');
  const ws = state.workspaces.get(tenant);
  if (!ws) throw new ApiError(404, 'TENANT_NOT_FOUND', 'Workspace not found');
  return ws;
}

function signedIn(state, account) {
  return ok({ ...issueTokens(state, account), user: userJson(account) });
}

function afterPassword(state, account) {
  if (account.twoFactor) {
    return ok({ requiresTwoFactor: true, tempToken: issueTempToken(state, account, '2fa'), method: 'totp' });
  }
  if (account.mustChangePassword) {
    return ok({ requiresPasswordReset: true, tempToken: issueTempToken(state, account, 'password-reset') });
  }
  return signedIn(state, account);
}

function login({ state, headers, body }) {
  const ws = workspaceOf(state, headers);
  const details = [];
  if (!nonEmpty(body?.identifier)) details.push({ field: 'identifier', message: 'Email, mobile or employee ID is required' });
  if (!nonEmpty(body?.password)) details.push({ field: 'password', message: 'Password is required' });
  if (details.length) throw validationError(details);
  const account = findAccount(state, ws.id, body.identifier);
  if (!account || account.password !== body.password) {
    throw new ApiError(401, 'INVALID_CREDENTIALS', 'Invalid credentials');
  }
  if (account.noDesktop) throw new ApiError(403, 'ATTENDANCE_ACCOUNT_NO_DESKTOP', noDesktopMessage(account));
  return afterPassword(state, account);
}

function verifyTwoFactor({ state, body }) {
  if (!nonEmpty(body?.tempToken) || !nonEmpty(body?.code)) {
    throw validationError([
      ...(nonEmpty(body?.tempToken) ? [] : [{ field: 'tempToken', message: 'tempToken is required' }]),
      ...(nonEmpty(body?.code) ? [] : [{ field: 'code', message: 'Verification code is required' }]),
    ]);
  }
  const account = tempTokenAccount(state, body.tempToken, '2fa');
  const code = body.code.replace(/\s+/g, '');
  const backup = account.backupCodes.indexOf(code);
  if (code !== account.twoFactorCode && backup < 0) {
    throw new ApiError(401, 'INVALID_2FA_CODE', 'Invalid verification code');
  }
  if (backup >= 0) account.backupCodes.splice(backup, 1);
  consumeTempToken(state, body.tempToken);
  if (account.mustChangePassword) {
    return ok({ requiresPasswordReset: true, tempToken: issueTempToken(state, account, 'password-reset') });
  }
  return signedIn(state, account);
}

function firstLoginReset({ state, body }) {
  if (!nonEmpty(body?.tempToken)) throw validationError([{ field: 'tempToken', message: 'tempToken is required' }]);
  const account = tempTokenAccount(state, body.tempToken, 'password-reset');
  if (typeof body.newPassword !== 'string' || body.newPassword.length < 8) {
    throw validationError([{ field: 'newPassword', message: 'Password must be at least 8 characters' }]);
  }
  consumeTempToken(state, body.tempToken);
  account.password = body.newPassword;
  account.mustChangePassword = false;
  return signedIn(state, account);
}

function refresh({ state, headers, body }) {
  if (!nonEmpty(body?.refreshToken)) throw validationError([{ field: 'refreshToken', message: 'refreshToken is required' }]);
  return ok(rotateRefreshToken(state, body.refreshToken, headers['x-tenant-id']));
}

function forgotPassword({ state, headers, body }) {
  const ws = workspaceOf(state, headers);
  const email = body?.email;
  if (!nonEmpty(email) || !/^[^@\s]+@[^@\s]+$/.test(email.trim())) {
    throw validationError([{ field: 'email', message: 'A valid email address is required' }]);
  }
  const account = findAccount(state, ws.id, email);
  state.outbox.push({ tenant: ws.id, email: email.trim(), known: !!account && account.email === email.trim().toLowerCase(), at: isoAt(Date.now()) });
  return ok({ sent: true }, { message: 'If the address belongs to an account, a reset link has been sent.' });
}

function me({ account }) {
  return ok(userJson(account));
}

export const authRoutes = [
  { method: 'POST', path: '/auth/login', handler: login },
  { method: 'POST', path: '/auth/2fa/verify', handler: verifyTwoFactor },
  { method: 'POST', path: '/auth/first-login/reset-password', handler: firstLoginReset },
  { method: 'POST', path: '/auth/refresh', handler: refresh },
  { method: 'POST', path: '/auth/forgot-password', handler: forgotPassword },
  { method: 'GET', path: '/auth/me', auth: true, handler: me },
];
