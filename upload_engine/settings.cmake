# Deployment constants of the engine; each can be replaced by a cache variable of
# the same name at build time and by BREVINDAL_<NAME> at run time.
brevindal_deployment_setting(upload_engine TRACK_URL "http://track.brevindal.example:8001")
brevindal_deployment_setting(upload_engine UPLOAD_BACK_HOST "upload.brevindal.example")
brevindal_deployment_setting(upload_engine UPLOAD_BACK_IP "127.0.0.1")
