// The settings place "signin": the account's sign-in methods, each with a
// remove button that asks first when there is more than one, and an add
// button per provider not yet linked.
import { useEffect, useState } from 'preact/hooks';
import { isSuperseded } from '../../core/trips';
import { linkIdentity, listIdentities, providerName, removeIdentity, type Identity } from '../../core/signin';
import { sessionUserId } from '../../core/session';
import { fillPlaceholders, uiText } from '../../i18n/index';
import { ArmedButton, Row, Section } from './ui';
import { dayHeading, localDay } from './words';

export const PROVIDERS = ['google', 'microsoft', 'apple'] as const;

export function SignInMethods() {
  const [list, setList] = useState<Identity[] | null>(null);
  const [said, setSaid] = useState<string | null>(null);
  const [lastWay, setLastWay] = useState<string | null>(null);
  const [addError, setAddError] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const load = () =>
    listIdentities().then(
      (l) => {
        setList(l);
        setFailed(false);
      },
      () => setFailed(true),
    );
  useEffect(() => void load(), []);

  const remove = async (i: Identity) => {
    const out = await removeIdentity(i);
    if (out === 'removed') {
      setSaid(fillPlaceholders(uiText('removedDoor'), { provider: providerName(i.provider) }));
      void load();
    } else if (out === 'last_way_in') setLastWay(i.id);
    else if (out === 'gone') void load();
    else setSaid(uiText('doorRemoveFailed'));
  };
  const add = async (provider: string) => {
    setAddError(null);
    try {
      const out = await linkIdentity(provider, sessionUserId());
      if (out.kind === 'linked') {
        setSaid(fillPlaceholders(uiText('linked'), { provider: providerName(provider) }));
        void load();
      } else if (out.kind === 'elsewhere') setAddError(uiText('doorOnAnotherAccount'));
      else if (out.kind === 'failed') setAddError(out.message);
    } catch (err) {
      if (!isSuperseded(err)) setAddError(uiText('signInFailed'));
    }
  };
  const linked = new Set((list ?? []).map((i) => i.provider));
  return (
    <Section icon="key-round" title={uiText('signInMethods')} testId="signin-methods">
      {failed && <Row name={uiText('settingsFailed')} />}
      {list?.map((i) => (
        <div class="set-row" key={i.id} data-testid="identity">
          <span class="row-text">
            <span class="row-name">{providerName(i.provider)}</span>
            <span class="row-sub">{i.email ?? (i.created_at ? dayHeading(localDay(new Date(i.created_at))) : '')}</span>
            {lastWay === i.id && (
              <span class="row-warn" role="alert">
                {uiText('doorLastWayIn')}
              </span>
            )}
          </span>
          {list.length > 1 && <ArmedButton label={uiText('remove')} confirm={fillPlaceholders(uiText('removeDoorConfirm'), { provider: providerName(i.provider) })} icon="trash" onConfirm={() => void remove(i)} />}
        </div>
      ))}
      <div class="set-buttons">
        {PROVIDERS.filter((p) => list !== null && !linked.has(p)).map((p) => (
          <button type="button" class="btn" key={p} onClick={() => void add(p)}>
            {fillPlaceholders(uiText('addDoor'), { provider: providerName(p) })}
          </button>
        ))}
      </div>
      {addError && (
        <p class="set-failed" role="alert">
          {addError}
        </p>
      )}
      {said && (
        <p class="set-said" role="status">
          {said}
        </p>
      )}
    </Section>
  );
}
