// Shapes of the native answers as the page reads them. The native side owns
// these records; fields the page never reads may be missing here.

import type { CommandErrorCode } from './errorCodes';

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// A failed command as the native side serialises it; in rare cases the
// rejection is a plain string instead.
export interface CommandErrorValue {
  readonly code: CommandErrorCode;
  readonly message: string;
  readonly details?: { readonly path: string; readonly rule: string };
  readonly stage?: string;
}

export type IdentityPhase =
  | 'disconnected'
  | 'authorizing'
  | 'connected'
  | 'renewing'
  | 'expired'
  | 'reauth_required'
  | 'revocation_pending'
  | 'rejected';

export interface IdentityStatus {
  readonly generation?: number;
  readonly phase: string;
  readonly user_id?: string | null;
  readonly device_id?: string | null;
  readonly expires_at?: string | null;
  readonly revocation_pending?: boolean;
  readonly error_code?: string | null;
}

export interface IdentityConnectAnswer {
  readonly verification_uri: string;
  readonly short_code: string;
  readonly browser_opened: boolean;
}

export interface RouterStatus {
  readonly state: string;
  readonly owner?: string;
  readonly listen_addr?: string;
  readonly pid?: number;
  readonly last_error?: string;
  readonly recent_logs?: readonly string[];
  readonly manager_stage?: string;
  readonly manager_code?: string;
}

export interface RouterHealth {
  readonly status: string;
  readonly checked_at: string;
}

export interface PollError {
  readonly code: string;
  readonly stage?: string;
}

export interface PollSnapshot {
  readonly revision: number;
  readonly status?: RouterStatus;
  readonly health?: RouterHealth;
  readonly status_error?: PollError;
  readonly health_error?: PollError;
  readonly release_observation?: { readonly state: 'observing' | 'released' | 'reoccupied' };
  readonly health_stale?: boolean;
}

export interface ListenConfig {
  readonly listen_addr: string;
  readonly factory_default: string;
  readonly overridden: boolean;
}

export interface OccupantTermination {
  readonly termination: string;
  readonly port_state: string;
}

export interface RouterLogs {
  readonly lines: string[];
}

export interface AppLogRecord {
  readonly ts?: string;
  readonly level?: string;
  readonly event?: string;
  readonly component?: string;
  readonly code?: string;
  readonly stage?: string;
  readonly outcome?: string;
  readonly duration_ms?: number;
  readonly detail?: JsonValue;
}

export interface AppLogs {
  readonly records: AppLogRecord[];
}

export interface Diagnostics {
  readonly summary: string;
}

export interface DiagnosticSnapshot {
  readonly summary: string;
  readonly [field: string]: JsonValue | undefined;
}

export interface ComponentVersions {
  readonly version: string;
  readonly management_protocol: number | string;
  readonly external_router: { readonly owner: string; readonly version: string } | null;
}

export interface CredentialStatus {
  readonly present: boolean;
  readonly fingerprint?: string;
  readonly saved_at?: string | null;
}

export type UsagePeriod = '1h' | '12h' | '24h' | '7d' | '30d' | 'today' | 'this_week' | 'this_month';

export interface APIKeyUsage {
  readonly period: string;
  readonly as_of?: string;
  readonly summary: {
    readonly requests: number;
    readonly prompt_tokens: number;
    readonly completion_tokens: number;
    readonly cost: number;
  };
  readonly quota?: {
    readonly used: number;
    readonly limit?: number;
    readonly unit: 'requests' | 'tokens' | 'usd';
    readonly resets_at?: string;
  };
  readonly quotas?: ReadonlyArray<{
    readonly provider: string;
    readonly period: 'day' | 'week' | 'month';
    readonly used: number;
    readonly limit: number;
    readonly unit: 'usd';
    readonly resets_at: string;
  }>;
  readonly by_model: ReadonlyArray<{
    readonly model: string;
    readonly requests: number;
    readonly prompt_tokens: number;
    readonly completion_tokens: number;
    readonly cost: number;
  }>;
}

export interface AutostartState {
  readonly enabled: boolean;
  readonly diagnostic?: string | null;
}

export interface DesktopPaths {
  readonly data_dir: string;
  readonly log_directory: string;
  readonly credentials_path: string;
  readonly can_prepare_for_uninstall: boolean;
}

export interface UpdateCheckResult {
  readonly available: boolean;
  readonly current_version: string;
  readonly update: {
    readonly version: string;
    readonly notes?: string;
    readonly published_at?: string;
  } | null;
}

export interface UpdateProgress {
  readonly downloaded: number;
  readonly total?: number;
}

export type AgentId = 'claude' | 'opencode' | 'codex';
export type AgentWriteMode = 'merge' | 'rebuild';

// The model configuration is validated by the manager; the page builds it.
export interface ModelConfig {
  readonly version: number;
  readonly claude?: JsonObject;
  readonly opencode?: JsonObject;
  readonly codex?: JsonObject;
}

/** One entry of the journal a recovery could not prove: what the interrupted write meant to do. */
export interface StuckJournalEntry {
  readonly agent?: string;
  readonly path: string;
  readonly operation: string;
  readonly backup_path?: string;
}

export interface AgentDetect {
  readonly agents: ReadonlyArray<JsonObject>;
  /** The failed normal open's code while the manager runs on its temporary stand-in. */
  readonly manager_code?: string | null;
  /** While writes are disabled: the entries of the journal left on disk. */
  readonly stuck_journal?: ReadonlyArray<StuckJournalEntry>;
}

export interface AgentModelsRequest {
  readonly agents: readonly AgentId[];
}

export interface AgentRenderRequest {
  readonly agents: readonly AgentId[];
  readonly flow_id: string;
  readonly catalog_token: string;
  readonly model_config: ModelConfig;
}

export interface AgentPreviewRequest extends AgentRenderRequest {
  readonly modes: Readonly<Partial<Record<AgentId, AgentWriteMode>>>;
}

export interface AgentWriteRequest extends AgentRenderRequest {
  readonly revision_token: string;
  readonly approve_managed_overwrite: boolean;
  readonly approve_codex_auth_change: boolean;
  readonly approve_rebuild: readonly AgentId[];
}

export interface AgentCleanupPreviewRequest {
  readonly agent: AgentId;
}

export interface AgentCleanupWriteRequest {
  readonly agent: AgentId;
  readonly revision_token: string;
  readonly approve_managed_overwrite: boolean;
}

export interface WorkbenchList {
  readonly selected_conversation_id: string | null;
  readonly conversations: ReadonlyArray<JsonObject>;
  readonly messages: ReadonlyArray<JsonObject>;
  readonly jobs: ReadonlyArray<JsonObject>;
  readonly assets: ReadonlyArray<JsonObject>;
}

export interface WorkbenchImageModel {
  readonly id: string;
  readonly display_name: string;
  readonly verified_edit: boolean;
  readonly allowed: boolean;
}

export interface WorkbenchReadiness {
  readonly ready: boolean;
  readonly has_credential: boolean;
  readonly router_trusted: boolean;
  readonly health_ok: boolean;
  readonly store_corrupt: boolean;
  readonly store_incompatible: boolean;
  readonly chat_models: readonly string[];
  readonly image_models: readonly WorkbenchImageModel[];
  readonly can_submit: boolean;
  readonly reason: string | null;
  readonly busy: boolean;
}

export interface WorkbenchOptions {
  readonly chatModel?: string;
  readonly imageModel?: string;
  readonly size?: string;
}

export interface WorkbenchChatDelta {
  readonly operation_id: string;
  readonly conversation_id: string;
  readonly message_id: string;
  readonly visible_text: string;
}

export interface WorkbenchPhaseEvent {
  readonly operation_id: string;
  readonly conversation_id: string;
  readonly message_id: string;
  readonly phase: string;
}

export interface WorkbenchImageStatus {
  readonly operation_id: string;
  readonly conversation_id: string;
  readonly message_id: string;
  readonly job_id: string;
  readonly status: string;
  readonly output_asset_id: string | null;
  readonly error_kind: string | null;
}

export interface WorkbenchOperationDone {
  readonly operation_id: string;
  readonly conversation_id: string;
}
