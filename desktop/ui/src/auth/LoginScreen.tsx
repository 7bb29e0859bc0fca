import { useEffect, useState, type FormEvent } from 'react';
import type { AxiosError } from 'axios';
import { ArrowRight, Building2, CheckCircle2, Eye, EyeOff, KeyRound, Lock, Mail, ShieldCheck, Timer, User } from 'lucide-react';
import apiClient from '../api/client';
import { EXAMPLE_EMAIL, STORAGE, WORKSPACE_SUFFIX } from '../api/config';
import { readLocal, removeLocal, writeLocal } from '../api/storage';
import { SESSION_KEYS, useAuthStore, type SignInData } from '../stores/auth';
import { ErrorNote, FormField, SubmitButton, TextInput } from './form';

type Mode = 'signin' | 'twofactor' | 'newpassword' | 'forgot';

const SUBTITLES: Record<Mode, string> = {
  signin: 'Sign in to start tracking',
  twofactor: 'Two-factor verification',
  newpassword: 'Set a new password',
  forgot: 'Reset your password',
};

type ReplyError = AxiosError<{ message?: unknown; details?: unknown }>;

function replyMessage(err: unknown): string | null {
  const m = (err as ReplyError)?.response?.data?.message;
  return typeof m === 'string' && m !== '' ? m : null;
}

function signInErrorText(err: unknown): string {
  const details = (err as ReplyError)?.response?.data?.details;
  if (Array.isArray(details)) {
    const messages = details
      .map((d) => (d && typeof d === 'object' ? (d as { message?: unknown }).message : undefined))
      .filter((m): m is string => typeof m === 'string' && m !== '');
    if (messages.length) return messages.join(', ');
  }
  return replyMessage(err) ?? ((err as Error)?.message || 'Login failed.');
}

function dataOf(reply: { data?: unknown }): SignInData {
  return ((reply.data as { data?: unknown } | null)?.data ?? {}) as SignInData;
}

const noAuto = { autoCapitalize: 'none', autoCorrect: 'off', spellCheck: false } as const;

export function LoginScreen() {
  const login = useAuthStore((s) => s.login);
  const finishSignIn = useAuthStore((s) => s.finishSignIn);
  const completeFirstLoginReset = useAuthStore((s) => s.completeFirstLoginReset);
  const sessionEndedReason = useAuthStore((s) => s.sessionEndedReason);

  const [mode, setMode] = useState<Mode>('signin');
  const [workspace, setWorkspace] = useState(() => readLocal(STORAGE.tenantId) ?? '');
  const [identifier, setIdentifier] = useState(() => readLocal(SESSION_KEYS.rememberedEmail) ?? '');
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [remember, setRemember] = useState(() => !!readLocal(SESSION_KEYS.rememberMe));
  const [tempToken, setTempToken] = useState('');
  const [code, setCode] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [confirmPassword, setConfirmPassword] = useState('');
  const [email, setEmail] = useState('');
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // A session ended by the system explains itself once.
  useEffect(() => {
    if (sessionEndedReason) {
      setError(sessionEndedReason);
      useAuthStore.getState().clearSessionEndedReason();
    }
  }, [sessionEndedReason]);

  const toNewPassword = (token: string) => {
    setTempToken(token);
    setCode('');
    setMode('newpassword');
  };

  const backToSignIn = () => {
    setMode('signin');
    setCode('');
    setEmail('');
    setSent(false);
    setError(null);
  };

  async function submitSignIn(e: FormEvent) {
    e.preventDefault();
    setError(null);
    if (remember) {
      writeLocal(SESSION_KEYS.rememberMe, '1');
      writeLocal(SESSION_KEYS.rememberedEmail, identifier);
    } else {
      removeLocal(SESSION_KEYS.rememberMe);
      removeLocal(SESSION_KEYS.rememberedEmail);
    }
    setBusy(true);
    try {
      const data = await login(workspace.trim(), identifier.trim(), password);
      if (data.requiresTwoFactor) {
        setTempToken(String(data.tempToken ?? ''));
        setCode('');
        setMode('twofactor');
      } else if (data.requiresPasswordReset) {
        toNewPassword(String(data.tempToken ?? ''));
      }
    } catch (err) {
      setError(signInErrorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function submitCode(e: FormEvent) {
    e.preventDefault();
    setError(null);
    setBusy(true);
    try {
      const reply = await apiClient.post('/auth/2fa/verify', { tempToken, code });
      const data = dataOf(reply);
      if (data.requiresPasswordReset) {
        toNewPassword(String(data.tempToken ?? ''));
      } else {
        await finishSignIn(data);
      }
    } catch (err) {
      setError(replyMessage(err) ?? 'Invalid verification code');
    } finally {
      setBusy(false);
    }
  }

  async function submitNewPassword(e: FormEvent) {
    e.preventDefault();
    setError(null);
    if (newPassword.length < 8) {
      setError('Password must be at least 8 characters');
      return;
    }
    if (newPassword !== confirmPassword) {
      setError('Passwords do not match');
      return;
    }
    setBusy(true);
    try {
      await completeFirstLoginReset(workspace.trim(), tempToken, newPassword);
    } catch (err) {
      setError(replyMessage(err) ?? 'Could not set your password. Please try again.');
    } finally {
      setBusy(false);
    }
  }

  async function submitForgot(e: FormEvent) {
    e.preventDefault();
    setError(null);
    if (!workspace.trim()) {
      setError('Please enter your Workspace first.');
      return;
    }
    setBusy(true);
    try {
      await apiClient.post('/auth/forgot-password', { email: email.trim() }, { headers: { 'x-tenant-id': workspace.trim() } });
      setSent(true);
    } catch (err) {
      setError(replyMessage(err) ?? 'Something went wrong. Please try again.');
    } finally {
      setBusy(false);
    }
  }

  const iconCls = 'h-4 w-4';

  return (
    <div className="flex min-h-full flex-col bg-background">
      <header className="rounded-b-3xl bg-linear-to-br from-[#6a5af2] via-[#6d5cf5] to-[#8b5cf6] px-6 pb-8 pt-10 text-white">
        <div className="flex items-center gap-2">
          <Timer className="h-6 w-6" aria-hidden />
          <img src="/qorva-logo.svg" alt="Qorva HR" className="h-6 brightness-0 invert" />
        </div>
        <p className="mt-3 text-sm text-white/85" data-testid="login-subtitle">{SUBTITLES[mode]}</p>
      </header>

      <main className="flex-1 px-6 py-6 animate-fade-in">
        {mode === 'signin' && (
          <form className="space-y-4" onSubmit={submitSignIn} aria-label="Sign in">
            <FormField label="Workspace" htmlFor="workspace" icon={<Building2 className={iconCls} />} suffix={<span className="text-xs text-muted-foreground">{WORKSPACE_SUFFIX}</span>}>
              <TextInput id="workspace" name="workspace" placeholder="your-workspace" required value={workspace} onChange={(e) => setWorkspace(e.target.value)} {...noAuto} />
            </FormField>
            <FormField label="Email / Mobile / Employee ID" htmlFor="identifier" icon={<User className={iconCls} />}>
              <TextInput id="identifier" name="identifier" placeholder={EXAMPLE_EMAIL} required value={identifier} onChange={(e) => setIdentifier(e.target.value)} {...noAuto} />
            </FormField>
            <FormField
              label="Password"
              htmlFor="password"
              icon={<Lock className={iconCls} />}
              suffix={
                <button type="button" tabIndex={-1} aria-label={showPassword ? 'Hide password' : 'Show password'} onClick={() => setShowPassword((v) => !v)} className="text-muted-foreground">
                  {showPassword ? <EyeOff className={iconCls} /> : <Eye className={iconCls} />}
                </button>
              }
            >
              <TextInput id="password" name="password" type={showPassword ? 'text' : 'password'} placeholder="Enter password" required value={password} onChange={(e) => setPassword(e.target.value)} />
            </FormField>
            <div className="flex items-center justify-between text-sm">
              <label className="flex items-center gap-2">
                <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} className="accent-primary" />
                Remember me
              </label>
              <button
                type="button"
                className="font-medium text-primary"
                onClick={() => {
                  setEmail(identifier.includes('@') ? identifier : '');
                  setError(null);
                  setSent(false);
                  setMode('forgot');
                }}
              >
                Forgot password?
              </button>
            </div>
            {error && <ErrorNote>{error}</ErrorNote>}
            <SubmitButton busy={busy} busyLabel="Signing in…">
              Sign in <ArrowRight className={iconCls} aria-hidden />
            </SubmitButton>
          </form>
        )}

        {mode === 'twofactor' && (
          <form className="space-y-4" onSubmit={submitCode} aria-label="Two-factor verification">
            <p className="text-sm text-muted-foreground">Enter the 6-digit code from your authenticator app</p>
            <FormField label="Code" htmlFor="code" icon={<ShieldCheck className={iconCls} />}>
              <TextInput id="code" name="code" inputMode="numeric" autoComplete="one-time-code" placeholder="000000" autoFocus value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, '').slice(0, 8))} />
            </FormField>
            <p className="text-xs text-muted-foreground">You can also use a backup code</p>
            {error && <ErrorNote>{error}</ErrorNote>}
            <SubmitButton busy={busy} busyLabel="Verifying…" disabled={code.length < 6}>
              Verify
            </SubmitButton>
            <button type="button" className="w-full text-sm font-medium text-primary" onClick={backToSignIn}>
              Back to sign in
            </button>
          </form>
        )}

        {mode === 'newpassword' && (
          <form className="space-y-4" onSubmit={submitNewPassword} aria-label="Set a new password">
            <p className="text-sm text-muted-foreground">Before you continue, please choose a new password for your account.</p>
            <FormField label="New password" htmlFor="new-password" icon={<KeyRound className={iconCls} />}>
              <TextInput id="new-password" name="new-password" type="password" placeholder="At least 8 characters" autoFocus value={newPassword} onChange={(e) => setNewPassword(e.target.value)} />
            </FormField>
            <FormField label="Confirm new password" htmlFor="confirm-password" icon={<KeyRound className={iconCls} />}>
              <TextInput id="confirm-password" name="confirm-password" type="password" placeholder="Re-enter your new password" value={confirmPassword} onChange={(e) => setConfirmPassword(e.target.value)} />
            </FormField>
            {error && <ErrorNote>{error}</ErrorNote>}
            <SubmitButton busy={busy} busyLabel="Saving…" disabled={newPassword.length < 8}>
              Set password &amp; continue
            </SubmitButton>
          </form>
        )}

        {mode === 'forgot' && (
          <div className="space-y-4">
            {sent ? (
              <div className="flex items-start gap-2 rounded-xl bg-emerald-50 px-3 py-3 text-sm text-emerald-700" role="status">
                <CheckCircle2 className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
                A password reset link has been sent to your email. Check spam too.
              </div>
            ) : (
              <form className="space-y-4" onSubmit={submitForgot} aria-label="Reset your password">
                <p className="text-sm text-muted-foreground">Enter your email address and we&apos;ll send you a link to reset your password.</p>
                <FormField label="Email" htmlFor="email" icon={<Mail className={iconCls} />}>
                  <TextInput id="email" name="email" type="email" placeholder={EXAMPLE_EMAIL} autoFocus required value={email} onChange={(e) => setEmail(e.target.value)} />
                </FormField>
                {error && <ErrorNote>{error}</ErrorNote>}
                <SubmitButton busy={busy} busyLabel="Sending…" disabled={email.trim() === ''}>
                  Send reset link
                </SubmitButton>
              </form>
            )}
            <button type="button" className="w-full text-sm font-medium text-primary" onClick={backToSignIn}>
              Back to sign in
            </button>
          </div>
        )}
      </main>
    </div>
  );
}
