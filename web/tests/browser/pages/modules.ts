// The main window's view-free modules as a page loads them, handed to the
// browser tests through one window global.
import * as api from '../../../src/core/api';
import * as live from '../../../src/core/live';
import * as notes from '../../../src/core/notes';
import * as pageLinks from '../../../src/core/page-links';
import * as platform from '../../../src/core/platform';
import * as summary from '../../../src/core/summary';
import * as speechAudio from '../../../src/core/speech/audio';
import * as speech from '../../../src/core/speech/stream';
import * as dictation from '../../../src/main/dictation/controller';
import * as phrase from '../../../src/main/voice/phrase';
import * as talk from '../../../src/main/voice/talk';
import * as ring from '../../../src/main/calls/ring';
import * as phone from '../../../src/main/calls/phone';
import * as placing from '../../../src/main/calls/placing';

Object.assign(window, { nupiModules: { api, live, notes, pageLinks, platform, summary, speech, speechAudio, dictation, phrase, talk, ring, phone, placing } });
document.getElementById('ready')!.textContent = 'ready';
