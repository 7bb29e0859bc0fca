// Access tokens (JWT), rotating refresh tokens and the short-lived temporary tokens of the
// two-factor and first-login steps, and the bearer check of every protected route.
import { randomBytes, randomUUID } from 'node:crypto';
import { signJwt, verifyJwt } from './jwt.js';
import { ApiError } from './http.js';
import { accountById, noDesktopMessage } from './state.js';

const opaque = (prefix) => `${prefix}_${randomBytes(24).toString('base64url')}`;

export function issueTokens(state, account, { ttlSeconds } = {}) {
  const iat = Math.floor(Date.now() / 1000);
  const ttl = Math.trunc(ttlSeconds ?? state.config.accessTokenTtlSeconds);
  const accessToken = signJwt(
    { sub: account.id, tid: account.tenant, email: account.email, typ: 'access', gen: state.accessEpoch, iat, exp: iat + ttl, jti: randomUUID() },
    state.secret,
  );
  const refreshToken = opaque('rt');
  state.refreshTokens.set(refreshToken, {
    tenant: account.tenant,
    userId: account.id,
    gen: state.refreshEpoch,
    expiresAt: Date.now() + state.config.refreshTokenTtlSeconds * 1000,
    usedAt: null,
  });
  return { accessToken, refreshToken, expiresIn: ttl, tokenType: 'Bearer' };
}

export function issueTempToken(state, account, purpose) {
  const token = opaque('tt');
  state.tempTokens.set(token, {
    tenant: account.tenant,
    userId: account.id,
    purpose,
    expiresAt: Date.now() + state.config.tempTokenTtlSeconds * 1000,
  });
  return token;
}

// The account a temporary token stands for; the token stays valid until `consumeTempToken`.
export function tempTokenAccount(state, token, purpose) {
  const rec = typeof token === 'string' ? state.tempTokens.get(token) : undefined;
  if (!rec || rec.purpose !== purpose || rec.expiresAt <= Date.now()) {
    throw new ApiError(401, 'INVALID_TEMP_TOKEN', 'Your sign-in has expired. Please sign in again.');
  }
  const account = accountById(state, rec.tenant, rec.userId);
  if (!account) throw new ApiError(401, 'INVALID_TEMP_TOKEN', 'Your sign-in has expired. Please sign in again.');
  return account;
}

export function consumeTempToken(state, token) {
  state.tempTokens.delete(token);
}

// One use of a refresh token: the token is marked used and a new pair is issued.
export function rotateRefreshToken(state, token, tenantHeader) {
  const rec = typeof token === 'string' ? state.refreshTokens.get(token) : undefined;
  if (!rec || rec.gen < state.refreshEpoch) {
    throw new ApiError(401, 'INVALID_REFRESH_TOKEN', 'Invalid refresh token');
  }
  if (rec.expiresAt <= Date.now()) throw new ApiError(401, 'INVALID_REFRESH_TOKEN', 'Refresh token expired');
  if (rec.usedAt !== null && Date.now() - rec.usedAt > state.config.refreshGraceSeconds * 1000) {
    throw new ApiError(401, 'REFRESH_TOKEN_REUSED', 'Refresh token has already been used');
  }
  if (tenantHeader && tenantHeader !== rec.tenant) {
    throw new ApiError(403, 'TENANT_MISMATCH', 'This session belongs to another workspace');
  }
  const account = accountById(state, rec.tenant, rec.userId);
  if (!account) throw new ApiError(401, 'INVALID_REFRESH_TOKEN', 'Invalid refresh token');
  if (account.noDesktop) throw new ApiError(403, 'ATTENDANCE_ACCOUNT_NO_DESKTOP', noDesktopMessage(account));
  if (rec.usedAt === null) rec.usedAt = Date.now();
  return issueTokens(state, account);
}

// The bearer and workspace check of protected routes; gives the signed-in account.
export function authenticate(state, headers) {
  const auth = headers.authorization;
  const m = typeof auth === 'string' ? /^Bearer\s+(\S+)\s*$/i.exec(auth) : null;
  if (!m) throw new ApiError(401, 'UNAUTHORIZED', 'Authentication required');
  const v = verifyJwt(m[1], state.secret, Math.floor(Date.now() / 1000));
  if (!v.ok && v.reason === 'expired') throw new ApiError(401, 'TOKEN_EXPIRED', 'Access token expired');
  if (!v.ok || v.payload.typ !== 'access' || v.payload.gen < state.accessEpoch) {
    throw new ApiError(401, 'INVALID_TOKEN', 'Invalid access token');
  }
  const tenant = headers['x-tenant-id'];
  if (!tenant) throw new ApiError(400, 'TENANT_REQUIRED', 'x-tenant-id header is required');
  if (tenant !== v.payload.tid) throw new ApiError(403, 'TENANT_MISMATCH', 'This session belongs to another workspace');
  const account = accountById(state, v.payload.tid, v.payload.sub);
  if (!account) throw new ApiError(401, 'INVALID_TOKEN', 'Invalid access token');
  if (account.noDesktop) throw new ApiError(403, 'ATTENDANCE_ACCOUNT_NO_DESKTOP', noDesktopMessage(account));
  const required = state.config.requiredAppVariant;
  const variant = headers['x-app-variant'];
  if (required && variant && variant !== required) {
    throw new ApiError(403, 'WRONG_DESKTOP_APP', 'This workspace uses a different desktop app.', wrongAppDetails(required, variant));
  }
  return account;
}

export function wrongAppDetails(required, caller) {
  return {
    requiredAppName: required,
    callerAppName: caller,
    downloadUrl: `https://downloads.qorva.test/desktop/${encodeURIComponent(required)}`,
  };
}
