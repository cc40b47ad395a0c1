// Records of the scheduled-task commands, named as the core names them.

export interface ScheduledTask {
  id: string;
  title: string;
  cron: string;
  prompt: string;
  mode: string;
  enabled: boolean;
  created_at: string;
  updated_at: string;
  last_triggered_at: string | null;
  /** "running", "success" or "error" */
  last_run_status: string | null;
  last_error: string | null;
  last_session_id: string | null;
  running_since: string | null;
}

export interface CreateScheduledTaskRequest {
  title?: string;
  cron: string;
  prompt: string;
  mode: 'chat';
  enabled: boolean;
}

export interface UpdateScheduledTaskRequest {
  id: string;
  title?: string;
  cron?: string;
  prompt?: string;
  mode?: 'chat';
  enabled?: boolean;
}

export interface RunTaskNowResult {
  task_id: string;
  success: boolean;
  session_id: string | null;
  error: string | null;
}
