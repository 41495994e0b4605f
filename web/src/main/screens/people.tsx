// People met in meetings, with search; and one person: rename, topics,
// notes and the meetings they were in.
import { useMemo, useState } from 'preact/hooks';
import { textOf } from '../../core/page-links';
import { fillPlaceholders, uiText } from '../../i18n/index';
import type { ScreenCtx } from './ctx';
import { loadPeople, loadPerson, renamePerson } from './data';
import { Icon } from './icons';
import { Empty, Failed, Loading, ScreenHead, Sheet, useLoad } from './ui';
import { lengthText, whenText } from './words';

export function initialsOf(name: string): string {
  const parts = name.trim().split(/\s+/).filter((p) => p !== '');
  const first = [...(parts[0] ?? '')][0] ?? '';
  const last = parts.length > 1 ? ([...parts[parts.length - 1]!][0] ?? '') : '';
  return (first + last).toLocaleUpperCase() || '?';
}

function Avatar({ name }: { name: string }) {
  return (
    <span class="avatar" aria-hidden="true">
      {initialsOf(name)}
    </span>
  );
}

export function PeopleScreen({ ctx }: { ctx: ScreenCtx }) {
  const { data, error, reload } = useLoad(loadPeople);
  const [query, setQuery] = useState('');
  const shown = useMemo(() => {
    const q = query.trim().toLocaleLowerCase();
    return (data ?? []).filter((p) => q === '' || p.name.toLocaleLowerCase().includes(q) || (p.email ?? '').toLocaleLowerCase().includes(q));
  }, [data, query]);
  return (
    <section class="screen people" data-testid="screen-people">
      <ScreenHead title={uiText('people')}>
        <label class="search-field">
          <Icon name="search" size={16} />
          <input type="search" value={query} placeholder={uiText('searchPeople')} aria-label={uiText('searchPeople')} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        </label>
      </ScreenHead>
      {error !== null && data === null && <Failed text={textOf(error)} onRetry={reload} />}
      {data === null && error === null && <Loading />}
      {data !== null && data.length === 0 && <Empty icon={'people' as never} title={uiText('noPeople')} hint={uiText('noPeopleHint')} />}
      {data !== null && data.length > 0 && shown.length === 0 && <Empty icon="search" title={uiText('noMatch')} />}
      {shown.length > 0 && (
        <ul class="rows">
          {shown.map((p) => (
            <li key={p.id}>
              <button type="button" class="row" data-row-id={p.id} data-testid="person-row" onClick={() => ctx.nav.toPerson(p.id)}>
                <Avatar name={p.name} />
                <span class="row-main">
                  <span class="row-title">{p.name}</span>
                  <span class="row-meta">{[p.email ?? '', fillPlaceholders(uiText('meetingsCount'), { n: p.meetings })].filter((x) => x !== '').join(' · ')}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function PersonScreen({ ctx, id }: { ctx: ScreenCtx; id: string }) {
  const { data, error, reload } = useLoad(() => loadPerson(id), [id]);
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState('');
  const [renameError, setRenameError] = useState<string | null>(null);
  const back = () => ctx.nav.back();
  if (!data) {
    return (
      <section class="screen person" data-testid="screen-person">
        <ScreenHead title={uiText('people')} onBack={back} />
        {error !== null ? <Failed text={textOf(error)} onRetry={reload} /> : <Loading />}
      </section>
    );
  }
  const p = data.person;
  return (
    <section class="screen person" data-testid="screen-person">
      <ScreenHead title={p.name} sub={p.email} onBack={back}>
        <button
          type="button"
          class="btn"
          data-testid="rename"
          onClick={() => {
            setName(p.name);
            setRenameError(null);
            setRenaming(true);
          }}
        >
          <Icon name="user" size={16} />
          <span>{uiText('rename')}</span>
        </button>
      </ScreenHead>
      {p.topics.length > 0 && (
        <div class="block">
          <h2 class="block-head">{uiText('topics')}</h2>
          <ul class="chips">
            {p.topics.map((t) => (
              <li key={t} class="chip">
                {t}
              </li>
            ))}
          </ul>
        </div>
      )}
      {data.notes !== '' && (
        <div class="block">
          <h2 class="block-head">{uiText('notesTab')}</h2>
          <p class="prose">{data.notes}</p>
        </div>
      )}
      <div class="block">
        <h2 class="block-head">{uiText('meetings')}</h2>
        <ul class="rows">
          {data.meetings.map((m) => (
            <li key={m.id}>
              <button type="button" class="row" onClick={() => ctx.nav.toDetail(m.id, { from: 'person' })}>
                <span class="row-main">
                  <span class="row-title">{m.title || uiText('offerUntitled')}</span>
                  <span class="row-meta">{[whenText(m.startedAt), lengthText(m.durationSec)].filter((x) => x !== '').join(' · ')}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      </div>
      {renaming && (
        <Sheet
          question={uiText('renamePerson')}
          error={renameError}
          onClose={() => setRenaming(false)}
          confirm={{
            label: uiText('save'),
            onConfirm: () => {
              const n = name.trim();
              if (n === '') return;
              renamePerson(p.id, n).then(
                () => {
                  setRenaming(false);
                  reload();
                },
                () => setRenameError(uiText('notSaved')),
              );
            },
          }}
        >
          <label class="field">
            <span>{uiText('nameLabel')}</span>
            <input value={name} data-testid="rename-field" onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          </label>
        </Sheet>
      )}
    </section>
  );
}
