// Question scripts: write one, use it on the next meeting or call, remove it.
import { useState } from 'preact/hooks';
import { textOf } from '../../core/page-links';
import { fillPlaceholders, uiText } from '../../i18n/index';
import type { ScreenCtx } from './ctx';
import { addScript, loadScripts, removeScript, useScript } from './data';
import { Icon } from './icons';
import { ArmedButton, Empty, Failed, Loading, ScreenHead, Sheet, useLoad } from './ui';

export function ScriptsScreen(_: { ctx: ScreenCtx }) {
  const { data, error, reload } = useLoad(loadScripts);
  const [writing, setWriting] = useState(false);
  const [title, setTitle] = useState('');
  const [questions, setQuestions] = useState('');
  const [sheetError, setSheetError] = useState<string | null>(null);
  const [said, setSaid] = useState<string | null>(null);
  const save = () => {
    const qs = questions.split('\n').map((q) => q.trim()).filter((q) => q !== '');
    if (title.trim() === '' || qs.length === 0) {
      setSheetError(uiText('scriptNeedsText'));
      return;
    }
    addScript(title.trim(), qs).then(
      () => {
        setWriting(false);
        reload();
      },
      () => setSheetError(uiText('notSaved')),
    );
  };
  return (
    <section class="screen scripts" data-testid="screen-scripts">
      <ScreenHead title={uiText('scriptsMenu')}>
        <button
          type="button"
          class="btn btn-primary"
          data-testid="script-new"
          onClick={() => {
            setTitle('');
            setQuestions('');
            setSheetError(null);
            setWriting(true);
          }}
        >
          <Icon name="plus" size={16} />
          <span>{uiText('scriptNew')}</span>
        </button>
      </ScreenHead>
      {error !== null && data === null && <Failed text={textOf(error)} onRetry={reload} />}
      {data === null && error === null && <Loading />}
      {data?.length === 0 && <Empty icon={'scripts' as never} title={uiText('noScripts')} hint={uiText('noScriptsHint')} />}
      {said && (
        <p class="toast" role="status">
          {said}
        </p>
      )}
      <ul class="cards">
        {data?.map((s) => (
          <li key={s.id} class="card" data-testid="script">
            <h2 class="card-title">{s.title}</h2>
            <ol class="questions">
              {s.questions.map((q, i) => (
                <li key={i}>{q}</li>
              ))}
            </ol>
            <div class="card-actions">
              <button
                type="button"
                class="btn"
                onClick={() =>
                  useScript(s.id).then(
                    () => setSaid(fillPlaceholders(uiText('scriptUsed'), { title: s.title })),
                    () => setSaid(uiText('notSaved')),
                  )
                }
              >
                <Icon name="list-checks" size={16} />
                <span>{uiText('scriptUseNext')}</span>
              </button>
              <ArmedButton label={uiText('remove')} confirm={uiText('scriptRemoveConfirm')} icon="trash" onConfirm={() => void removeScript(s.id).then(reload, reload)} />
            </div>
          </li>
        ))}
      </ul>
      {writing && (
        <Sheet question={uiText('scriptNew')} error={sheetError} onClose={() => setWriting(false)} confirm={{ label: uiText('save'), onConfirm: save }} testId="script-sheet">
          <label class="field">
            <span>{uiText('scriptTitle')}</span>
            <input value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
          </label>
          <label class="field">
            <span>{uiText('scriptQuestions')}</span>
            <textarea rows={5} value={questions} onInput={(e) => setQuestions((e.target as HTMLTextAreaElement).value)} />
          </label>
        </Sheet>
      )}
    </section>
  );
}
