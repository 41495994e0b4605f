// The capture plug-in's 18 commands, invoked as "plugin:capture|" + name,
// with the arguments each takes and the answers the main page reads.
import { invokeCommand } from '../shell/event';

export interface DeviceFacts {
  mic?: string | null;
  output?: string | null;
  micUid?: string | null;
  outputUid?: string | null;
  micFellBack?: boolean;
  outputFellBack?: boolean;
  micMissing?: 'noDevice' | 'denied' | 'failed' | null;
  outputMissing?: 'noDevice' | 'denied' | 'failed' | null;
  micError?: string | null;
  outputError?: string | null;
}

export interface CaptureStatus {
  recording: boolean;
  split?: boolean;
  paused?: boolean;
  elapsedSec?: number;
  writtenSec?: number;
  level?: number;
  micLevel?: number;
  stalled?: boolean;
  recovering?: boolean;
  pendingStop?: boolean;
  stoppedBy?: string | null;
  sources?: Record<string, unknown> | null;
  devices?: DeviceFacts | null;
  meetingId?: string | null;
  startedAt?: string | null;
  path?: string | null;
}

export interface StartPayload {
  meetingId: string;
  sourceId: null;
  microphone: boolean;
  system: boolean;
  micUid: string | null;
  outputUid: string | null;
  limitSec: number;
  assist?: unknown;
}

export interface StartAnswer {
  path: string;
  devices?: DeviceFacts;
  microphone?: boolean;
  system?: boolean;
}

export interface StopAnswer {
  path: string;
  fileDurationSec?: number;
  wallClockSec?: number;
  pausedSec?: number;
  pauses?: number;
  sleptSec?: number;
  lostSec?: number;
  stalls?: number;
  restarts?: number;
  mime?: string;
  source?: unknown;
  microphone?: boolean;
  system?: boolean;
  micBuffers?: number;
  sysBuffers?: number;
  micMeanDb?: number;
  micPeakDb?: number;
  sysMeanDb?: number;
  sysPeakDb?: number;
  [k: string]: unknown;
}

export interface Device {
  uid: string;
  name: string;
}

export interface DeviceList {
  inputs: Device[];
  outputs: Device[];
  defaultInput?: string | null;
  defaultOutput?: string | null;
}

export interface OrphanFile {
  path: string;
  name: string;
  bytes: number;
  modifiedAt: number | string;
  durationSec: number | null;
  sealed: boolean;
  ended?: { cause?: string; aliveAt?: unknown; detail?: string; sleptSinceSec?: number; duringStop?: boolean } | null;
}

export interface OrphanScan {
  files: OrphanFile[];
  inventory?: string[];
  retryInMs?: number;
}

export interface SoundSource {
  id: string;
  name: string;
  meetingApp: boolean;
  active: boolean;
  inCall: boolean;
  micOpen: boolean;
}

type Payload = { payload: Record<string, unknown> };

export interface CaptureCommands {
  all_day_ack: [Payload, unknown];
  all_day_live: [Record<string, never>, Record<string, unknown>];
  all_day_status: [Record<string, never>, Record<string, unknown>];
  audio_session_processes: [Record<string, never>, unknown];
  capture_status: [Record<string, never>, CaptureStatus];
  choose_device: [{ which: 'mic' | 'output'; uid: string | null }, boolean];
  list_devices: [Record<string, never>, DeviceList];
  list_sources: [Record<string, never>, SoundSource[]];
  live_assist: [Payload, { summaries?: unknown[] }];
  mic_levels: [{ uids: string[] }, { levels: Record<string, number>; refused: Record<string, string>; shut?: boolean }];
  orphan_recordings: [Record<string, never>, OrphanScan];
  pause_capture: [Record<string, never>, unknown];
  resume_capture: [Record<string, never>, unknown];
  set_capture_limit: [Payload, unknown];
  start_all_day: [Payload, Record<string, unknown>];
  start_capture: [{ payload: StartPayload }, StartAnswer];
  stop_all_day: [Payload, Record<string, unknown>];
  stop_capture: [Record<string, never>, StopAnswer];
}

export type CaptureCommand = keyof CaptureCommands;

export const CAPTURE_COMMANDS: readonly CaptureCommand[] = [
  'all_day_ack',
  'all_day_live',
  'all_day_status',
  'audio_session_processes',
  'capture_status',
  'choose_device',
  'list_devices',
  'list_sources',
  'live_assist',
  'mic_levels',
  'orphan_recordings',
  'pause_capture',
  'resume_capture',
  'set_capture_limit',
  'start_all_day',
  'start_capture',
  'stop_all_day',
  'stop_capture',
];

/** Calls a capture command; rejects with the native error text. */
export function capture<N extends CaptureCommand>(
  name: N,
  ...args: Record<string, never> extends CaptureCommands[N][0] ? [CaptureCommands[N][0]?] : [CaptureCommands[N][0]]
): Promise<CaptureCommands[N][1]> {
  return invokeCommand<CaptureCommands[N][1]>(`plugin:capture|${name}`, (args[0] ?? {}) as Record<string, unknown>);
}
