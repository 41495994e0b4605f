// The sign-in screen: the provider buttons (a browser trip each), the
// e-mail code, the join code a failure can offer, and a sign-in link that
// arrived through the link handler.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  CodeLaneError,
  EMAIL_PATTERN,
  emailSend,
  emailVerify,
  hidesJoinOffer,
  joinOfferOf,
  joinSend,
  joinVerify,
  providerSignIn,
  type JoinOffer,
  type SignInMessage,
} from '../../core/signin';
import { fillPlaceholders, uiText, type UiKey } from '../../i18n/index';
import type { ScreenCtx } from './ctx';
import { Icon } from './icons';

export const SIGNIN_PROVIDERS = [
  { id: 'google', name: 'Google' },
  { id: 'microsoft', name: 'Microsoft' },
  { id: 'apple', name: 'Apple' },
] as const;

export function messageText(m: SignInMessage): string {
  if (m.key === null) return m.text;
  return fillPlaceholders(uiText(m.key as UiKey), { provider: m.args[0] ?? '', other: m.args[1] ?? '', third: m.args[2] ?? '' });
}

const CODE_KEYS: Record<string, UiKey> = {
  email_invalid: 'emailInvalid',
  email_code_wrong: 'codeWrong',
  email_code_expired: 'codeExpired',
  email_too_many: 'codeTooMany',
  email_mail_failed: 'mailFailed',
  join_code_wrong: 'codeWrong',
  join_code_expired: 'codeExpired',
  join_expired: 'joinExpired',
  join_too_many: 'codeTooMany',
  join_mail_failed: 'mailFailed',
  join_gone: 'joinExpired',
};

interface Said {
  text: string;
  detail?: string | null;
  calm?: boolean;
}

function codeSaid(err: unknown): Said {
  if (err instanceof CodeLaneError) {
    const f = err.failure;
    const own = /^(account_exists|account_unreachable):([a-z]+)$/.exec(f.code);
    if (own && own[2] !== 'email') return { text: fillPlaceholders(uiText('signInAccountExists'), { provider: own[2] === 'google' ? 'Google' : own[2] === 'apple' ? 'Apple' : 'Microsoft' }) };
    const key = CODE_KEYS[f.code];
    return key ? { text: uiText(key), calm: f.calm } : { text: uiText('signInFailed'), detail: f.error };
  }
  return { text: uiText('netBlocked') };
}

export function SignInScreen({ ctx, error }: { ctx: ScreenCtx; error: string | null }) {
  const [said, setSaid] = useState<Said | null>(() => {
    if (!error) return null;
    const offer = joinOfferOf(error);
    return { text: offer ? offer.text : error };
  });
  const [join, setJoin] = useState<JoinOffer | null>(() => (error ? joinOfferOf(error) : null));
  const [joinSent, setJoinSent] = useState(false);
  // A code lane in flight; a waiting browser trip never locks the screen.
  const [busy, setBusy] = useState<string | null>(null);
  const [waiting, setWaiting] = useState<string | null>(null);
  const presses = useRef(0);
  const [email, setEmail] = useState('');
  const [asked, setAsked] = useState(false);
  const [code, setCode] = useState('');
  const codeRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (asked || joinSent) codeRef.current?.focus();
  }, [asked, joinSent]);

  const landed = () => ctx.nav.toList();

  // A newer press starts a new trip, which ends the waiting one.
  const provider = async (id: string) => {
    const mine = ++presses.current;
    setWaiting(id);
    setSaid(null);
    const out = await providerSignIn(id);
    if (mine !== presses.current) return;
    setWaiting(null);
    if (out.kind === 'done') landed();
    else if (out.kind === 'cancel' || out.kind === 'superseded') setSaid(null);
    else {
      const text = out.message.text;
      const offer = joinOfferOf(text);
      if (offer) {
        setJoin(offer);
        setSaid({ text: offer.text });
      } else setSaid({ text: messageText(out.message), detail: out.message.key !== null ? out.message.detail : null });
    }
  };

  const sendCode = async (e: Event) => {
    e.preventDefault();
    if (!EMAIL_PATTERN.test(email.trim())) {
      setSaid({ text: uiText('emailInvalid') });
      return;
    }
    setBusy('email');
    try {
      await emailSend(email);
      setAsked(true);
      setSaid({ text: fillPlaceholders(uiText('codeSentTo'), { email: email.trim() }), calm: true });
    } catch (err) {
      setSaid(codeSaid(err));
    } finally {
      setBusy(null);
    }
  };

  const checkCode = async (e: Event) => {
    e.preventDefault();
    setBusy('code');
    try {
      if (join && joinSent) await joinVerify(join, code);
      else await emailVerify(email, code);
      landed();
    } catch (err) {
      setSaid(codeSaid(err));
      if (err instanceof CodeLaneError && hidesJoinOffer(err.failure.code)) {
        setJoin(null);
        setJoinSent(false);
      }
    } finally {
      setBusy(null);
    }
  };

  const sendJoin = async () => {
    if (!join) return;
    setBusy('join');
    try {
      await joinSend(join);
      setJoinSent(true);
      setSaid({ text: fillPlaceholders(uiText('codeSentTo'), { email: join.to }), calm: true });
    } catch (err) {
      setSaid(codeSaid(err));
      if (err instanceof CodeLaneError && hidesJoinOffer(err.failure.code)) setJoin(null);
    } finally {
      setBusy(null);
    }
  };

  const codeStep = asked || joinSent;
  return (
    <section class="screen signin" data-testid="screen-signin">
      <div class="signin-card">
        <span class="mark big" aria-hidden="true">
          <Icon name="audio-lines" size={28} />
        </span>
        <h1 tabIndex={-1} data-screen-title>
          {uiText('signInTitle')}
        </h1>
        <p class="signin-sub">{uiText('signInSub')}</p>
        {said && (
          <p class={said.calm ? 'signin-said calm' : 'signin-said'} role={said.calm ? 'status' : 'alert'} data-testid="signin-said">
            <span>{said.text}</span>
            {said.detail && <span class="detail">{said.detail}</span>}
          </p>
        )}
        {join && !joinSent && (
          <button type="button" class="btn btn-primary wide" disabled={busy !== null} onClick={() => void sendJoin()} data-testid="join-send">
            {fillPlaceholders(uiText('joinSend'), { email: join.to })}
          </button>
        )}
        {!codeStep && (
          <>
            <div class="providers">
              {SIGNIN_PROVIDERS.map((p) => (
                <button
                  type="button"
                  key={p.id}
                  class="btn provider wide"
                  data-provider={p.id}
                  data-waiting={waiting === p.id ? 'true' : undefined}
                  aria-busy={waiting === p.id}
                  disabled={busy !== null}
                  onClick={() => void provider(p.id)}
                >
                  {waiting === p.id ? <span class="spinner small" aria-hidden="true" /> : <Icon name="globe" size={16} />}
                  <span>{fillPlaceholders(uiText('continueWith'), { provider: p.name })}</span>
                </button>
              ))}
            </div>
            <div class="or" aria-hidden="true">
              <span>{uiText('or')}</span>
            </div>
            <form class="email-form" noValidate onSubmit={(e) => void sendCode(e)}>
              <label class="field">
                <span>{uiText('emailLabel')}</span>
                <input type="email" autoComplete="email" value={email} data-testid="email" onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
              </label>
              <button type="submit" class="btn btn-primary wide" disabled={busy !== null} data-testid="email-send">
                <Icon name="mail" size={16} />
                <span>{uiText('emailSendCode')}</span>
              </button>
            </form>
          </>
        )}
        {codeStep && (
          <form class="email-form" onSubmit={(e) => void checkCode(e)}>
            <label class="field">
              <span>{uiText('codeLabel')}</span>
              <input ref={codeRef} inputMode="numeric" autoComplete="one-time-code" value={code} data-testid="code" onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
            </label>
            <button type="submit" class="btn btn-primary wide" disabled={busy !== null} data-testid="code-check">
              {uiText('signInButton')}
            </button>
            <button
              type="button"
              class="btn btn-plain wide"
              onClick={() => {
                setAsked(false);
                setJoinSent(false);
                setCode('');
                setSaid(null);
              }}
            >
              {uiText('back')}
            </button>
          </form>
        )}
      </div>
    </section>
  );
}
