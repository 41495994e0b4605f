// The shared screen components on a page of their own: a menu button at
// the bottom edge, one at the top, a sheet and a confirmation button, with
// what the user picked written to the page.
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { ArmedButton, MenuButton, Sheet } from '../../../src/main/screens/ui';

const picked: string[] = [];
Object.assign(window, { picked });

function Page() {
  const [sheet, setSheet] = useState(false);
  const items = ['One', 'Two', 'Three', 'Four'].map((label) => ({ label, onPick: () => picked.push(label) }));
  return (
    <div style={{ height: '100vh', position: 'relative' }}>
      <div style={{ position: 'absolute', top: '20px', left: '20px', display: 'flex', gap: '12px' }}>
        <MenuButton label="Top menu" icon="ellipsis" items={items} testId="top" />
        <button type="button" data-testid="open-sheet" onClick={() => setSheet(true)}>
          Open sheet
        </button>
        <ArmedButton label="Delete" confirm="Delete for good" onConfirm={() => picked.push('armed')} testId="armed" />
      </div>
      <div style={{ position: 'absolute', bottom: '12px', left: '20px' }}>
        <MenuButton label="Bottom menu" icon="ellipsis" items={items} testId="bottom" />
      </div>
      {sheet && (
        <Sheet question="Rename?" onClose={() => setSheet(false)} confirm={{ label: 'Save', onConfirm: () => setSheet(false) }} testId="sheet">
          <label>
            Name <input data-testid="sheet-field" />
          </label>
          <button type="button" disabled>
            Disabled
          </button>
          <button type="button" hidden>
            Hidden
          </button>
        </Sheet>
      )}
    </div>
  );
}

render(<Page />, document.getElementById('app')!);
document.getElementById('ready')!.textContent = 'ready';
